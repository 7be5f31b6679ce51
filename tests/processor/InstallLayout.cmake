# Run by CTest as a script: `cmake --install` of the build tree, as a user without write access
# outside their home would run it, must put the plug-in bundles in that home's ~/.lv2 and ~/.vst3
# and nothing anywhere else (a file for /usr/local would fail such a user's install).
# -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch folder>
file(REMOVE_RECURSE "${WORK_DIR}")
set(home "/home/morvek-install-test")
set(ENV{HOME} "${home}")
set(ENV{DESTDIR} "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
set(bundles 0)
foreach(path IN LISTS installed)
    # Relative to DESTDIR, so without the leading slash.
    if(path MATCHES "^home/morvek-install-test/\\.(lv2/Morvek Talum\\.lv2|vst3/Morvek Talum\\.vst3)/")
        math(EXPR bundles "${bundles} + 1")
    else()
        message(FATAL_ERROR "cmake --install put a file outside ~/.lv2 and ~/.vst3: ${path}")
    endif()
endforeach()
if(bundles EQUAL 0)
    message(FATAL_ERROR "cmake --install put no plug-in bundle in ${home}:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
