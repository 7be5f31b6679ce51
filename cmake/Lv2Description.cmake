# Run after the framework has written an LV2 bundle's dsp.ttl (which it rewrites on every build):
# adds the plug-in class that hosts file the plug-in under, beside the plain lv2:Plugin, and drops
# the maker's mailbox, which the framework writes as the empty IRI <> when no address is given:
# hosts resolve that to the description file itself and show its path as the maker's address.
# It also gives the on/off parameters (those the framework marks lv2:toggled) the boolean range:
# the framework declares every parameter a float, so hosts that read a parameter's kind from its
# range (Ardour) show a switch as a 0 to 1 fader and automate it along ramps, flipping it where a
# ramp crosses the middle. The framework's wrapper accepts booleans as well as floats.
# In manifest.ttl it drops the preset the framework lists for the one program, which has no name
# and changes nothing: hosts showed it as a blank entry in their preset menus.
# -DDSP_TTL=<dsp.ttl> -DPLUGIN_URI=<uri> -DPLUGIN_CLASS=<lv2:SomeClass>
file(READ "${DSP_TTL}" ttl)
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")
# Within one entry (a parameter's entry ends with " ."; a toggle's holds no other dot).
string(REGEX REPLACE "rdfs:range atom:Float( ;\n[^.]*lv2:toggled)" "rdfs:range atom:Bool\\1" ttl "${ttl}")
file(WRITE "${DSP_TTL}" "${ttl}\n<${PLUGIN_URI}>\n\ta ${PLUGIN_CLASS} .\n")

get_filename_component(bundle "${DSP_TTL}" DIRECTORY)
file(READ "${bundle}/manifest.ttl" manifest)
string(FIND "${manifest}" "\trdfs:label \"\" ;" label)
if(label GREATER -1)
    # The unnamed preset's entry: from the blank line before it to its closing " .".
    string(SUBSTRING "${manifest}" 0 ${label} before)
    string(FIND "${before}" "\n\n<" start REVERSE)
    string(SUBSTRING "${manifest}" ${label} -1 after)
    string(FIND "${after}" " .\n" end)
    math(EXPR stop "${label} + ${end} + 3")
    math(EXPR keep "${start} + 1")
    string(SUBSTRING "${manifest}" 0 ${keep} head)
    string(SUBSTRING "${manifest}" ${stop} -1 tail)
    file(WRITE "${bundle}/manifest.ttl" "${head}${tail}")
endif()
