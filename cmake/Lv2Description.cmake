# Run after the framework has written an LV2 bundle's dsp.ttl (which it rewrites on every build):
# adds the plug-in class that hosts file the plug-in under, beside the plain lv2:Plugin, and drops
# the maker's mailbox, which the framework writes as the empty IRI <> when no address is given:
# hosts resolve that to the description file itself and show its path as the maker's address.
# It also gives the on/off parameters (those the framework marks lv2:toggled) the boolean range:
# the framework declares every parameter a float, so hosts that read a parameter's kind from its
# range (Ardour) show a switch as a 0 to 1 fader and automate it along ramps, flipping it where a
# ramp crosses the middle. The framework's wrapper accepts booleans as well as floats.
# -DDSP_TTL=<dsp.ttl> -DPLUGIN_URI=<uri> -DPLUGIN_CLASS=<lv2:SomeClass>
file(READ "${DSP_TTL}" ttl)
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")
# Within one entry (a parameter's entry ends with " ."; a toggle's holds no other dot).
string(REGEX REPLACE "rdfs:range atom:Float( ;\n[^.]*lv2:toggled)" "rdfs:range atom:Bool\\1" ttl "${ttl}")
file(WRITE "${DSP_TTL}" "${ttl}\n<${PLUGIN_URI}>\n\ta ${PLUGIN_CLASS} .\n")
