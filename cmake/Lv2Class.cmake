# Run after the framework has written an LV2 bundle's dsp.ttl (which it rewrites on every build):
# adds the plug-in class that hosts file the plug-in under, beside the plain lv2:Plugin.
# -DDSP_TTL=<dsp.ttl> -DPLUGIN_URI=<uri> -DPLUGIN_CLASS=<lv2:SomeClass>
file(APPEND "${DSP_TTL}" "\n<${PLUGIN_URI}>\n\ta ${PLUGIN_CLASS} .\n")
