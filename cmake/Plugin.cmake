# The JUCE plug-in: one shared-code library (our processor and editor compiled together with JUCE,
# once) and thin format wrappers around it. Tests, the host layer and the renderer link the shared
# code through `morvek_plugin`, which hands on the include paths and definitions it was built with.

set(MORVEK_PLUGIN_FORMATS LV2 VST3 Standalone)
# Writing the LV2 manifest instantiates the processor at build time, which needs every capture.
file(GLOB _morvek_captures "${PROJECT_SOURCE_DIR}/resources/captures/Amp*.json")
list(LENGTH _morvek_captures _morvek_capture_count)
if(_morvek_capture_count LESS 38)
    message(WARNING "Only ${_morvek_capture_count} of 38 captures present: the LV2 bundle is not built")
    list(REMOVE_ITEM MORVEK_PLUGIN_FORMATS LV2)
endif()
if(APPLE)
    list(APPEND MORVEK_PLUGIN_FORMATS AU)
endif()

set(MORVEK_LV2_URI "https://holvard-dsp.example/plugins/morvek-talum" CACHE INTERNAL "The LV2 plug-in URI")

# Debian strips JUCE's bundled codecs and network code; these keep the build from reaching for them.
set(MORVEK_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_REPORT_APP_USAGE=0)
# The same settings for anything else that compiles JUCE (the hosting tests).
add_library(morvek_juce_config INTERFACE)
target_compile_definitions(morvek_juce_config INTERFACE ${MORVEK_JUCE_DEFINITIONS})

# morvek_add_plugin(<target> SOURCES <files...> INCLUDES <dirs...>)
function(morvek_add_plugin target)
    cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})

    juce_add_plugin(${target}
        PRODUCT_NAME "Morvek Talum"
        COMPANY_NAME "Holvard DSP"
        COMPANY_WEBSITE "https://holvard-dsp.example"
        BUNDLE_ID "example.holvard-dsp.morvek-talum"
        VERSION "${PROJECT_VERSION}"
        DESCRIPTION "Guitar amplifier simulator"
        PLUGIN_MANUFACTURER_CODE Hvrd
        PLUGIN_CODE Mvtl
        FORMATS ${MORVEK_PLUGIN_FORMATS}
        IS_SYNTH FALSE
        NEEDS_MIDI_INPUT FALSE
        NEEDS_MIDI_OUTPUT FALSE
        IS_MIDI_EFFECT FALSE
        EDITOR_WANTS_KEYBOARD_FOCUS FALSE
        COPY_PLUGIN_AFTER_BUILD FALSE
        LV2URI "${MORVEK_LV2_URI}"
        VST3_CATEGORIES Fx Distortion
        AU_MAIN_TYPE kAudioUnitType_Effect)

    # The framework describes every LV2 effect as a plain lv2:Plugin, which hosts list under
    # "Plugin"; an amplifier simulator is filed as a distortion, as the VST3's "Fx|Distortion".
    # The script also drops the empty maker's mailbox the framework writes (no address is given)
    # and the unnamed preset it lists for the one program, and declares the amplifier switch a
    # boolean, as hosts expect of an on/off parameter.
    if(TARGET ${target}_LV2)
        add_custom_command(TARGET ${target}_LV2 POST_BUILD
            COMMAND "${CMAKE_COMMAND}" "-DDSP_TTL=$<TARGET_FILE_DIR:${target}_LV2>/dsp.ttl"
                    "-DPLUGIN_URI=${MORVEK_LV2_URI}" "-DPLUGIN_CLASS=lv2:DistortionPlugin"
                    -P "${PROJECT_SOURCE_DIR}/cmake/Lv2Description.cmake"
            VERBATIM)
    endif()

    target_sources(${target} PRIVATE ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDES})
    target_compile_features(${target} PUBLIC cxx_std_20)

    # Debian's JUCE drops the LV2URI argument; the wrapper reads this definition instead.
    target_compile_definitions(${target} PUBLIC
        ${MORVEK_JUCE_DEFINITIONS}
        JucePlugin_LV2URI="${MORVEK_LV2_URI}")

    target_link_libraries(${target}
        PRIVATE
            juce::juce_audio_utils
            juce::juce_audio_formats
            juce::juce_dsp
            morvek_options
        PUBLIC
            morvek_dsp
            morvek_resources
            neural
            nlohmann_json::nlohmann_json
            juce::juce_recommended_config_flags)

    # What consumers of the shared code need to see the same JUCE configuration as its own sources.
    add_library(morvek_plugin INTERFACE)
    target_link_libraries(morvek_plugin INTERFACE ${target})
    target_include_directories(morvek_plugin INTERFACE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(morvek_plugin INTERFACE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_compile_options(morvek_plugin INTERFACE -Wno-deprecated-declarations)

    morvek_install_plugin_bundles(${target})
endfunction()

# `cmake --install` puts the LV2 and VST3 bundles in the user's plug-in folders (~/.lv2, ~/.vst3 on
# Linux), resolved when installing so the build tree does not bake in one user's home. file(INSTALL)
# puts DESTDIR in front of the destination itself.
function(morvek_install_plugin_bundles target)
    set(MORVEK_LV2_INSTALL_DIR "" CACHE PATH "Where `cmake --install` puts the LV2 bundle (empty: ~/.lv2)")
    set(MORVEK_VST3_INSTALL_DIR "" CACHE PATH "Where `cmake --install` puts the VST3 bundle (empty: ~/.vst3)")

    foreach(kind LV2 VST3)
        if(NOT TARGET ${target}_${kind})
            continue()
        endif()
        string(TOLOWER "${kind}" suffix)
        set(dir "${MORVEK_${kind}_INSTALL_DIR}")
        if(APPLE)
            set(fallback "$ENV{HOME}/Library/Audio/Plug-Ins/${kind}")
        else()
            set(fallback "\$ENV{HOME}/.${suffix}")
        endif()
        install(CODE "
            set(_dest \"${dir}\")
            if(_dest STREQUAL \"\")
                set(_dest \"${fallback}\")
            endif()
            file(INSTALL \"$<TARGET_GENEX_EVAL:${target}_${kind},$<TARGET_PROPERTY:${target}_${kind},JUCE_PLUGIN_ARTEFACT_FILE>>\"
                 DESTINATION \"\${_dest}\" USE_SOURCE_PERMISSIONS)
            " COMPONENT plugins)
    endforeach()
endfunction()
