# MORVEK_SANITIZE builds the whole tree (JUCE and the other dependencies' inline code included, so
# that every frame of the audio path is instrumented) with the given -fsanitize list:
# "address,undefined" for memory errors and undefined behaviour, "thread" for data races.
# MORVEK_FUZZ adds libFuzzer's coverage instrumentation and the fuzz targets (Clang only).
set(MORVEK_SANITIZE "" CACHE STRING "Sanitizers for the whole tree (address,undefined or thread); empty: none")
option(MORVEK_FUZZ "Build the libFuzzer targets in fuzz/ (needs Clang)" OFF)

if(MORVEK_SANITIZE)
    add_compile_options(-fsanitize=${MORVEK_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${MORVEK_SANITIZE})
    if(MORVEK_SANITIZE MATCHES "undefined")
        # Float-to-int conversions out of range are undefined too; GCC leaves them out of "undefined".
        add_compile_options(-fsanitize=float-cast-overflow -fno-sanitize-recover=all)
        add_link_options(-fsanitize=float-cast-overflow)
    endif()
    # The framework links shared plug-ins with --no-undefined; the sanitizer runtime resolves at load.
    add_link_options(LINKER:-z,undefs)
endif()

if(MORVEK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "MORVEK_FUZZ needs Clang (libFuzzer): configure with CXX=clang++-14 CC=clang-14")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
