# Run after the framework has written an LV2 bundle's dsp.ttl (which it rewrites on every build):
# adds the plug-in class that hosts file the plug-in under, beside the plain lv2:Plugin, and drops
# the maker's mailbox, which the framework writes as the empty IRI <> when no address is given:
# hosts resolve that to the description file itself and show its path as the maker's address.
# -DDSP_TTL=<dsp.ttl> -DPLUGIN_URI=<uri> -DPLUGIN_CLASS=<lv2:SomeClass>
file(READ "${DSP_TTL}" ttl)
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")
file(WRITE "${DSP_TTL}" "${ttl}\n<${PLUGIN_URI}>\n\ta ${PLUGIN_CLASS} .\n")
