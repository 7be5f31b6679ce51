# Warnings and target architecture for the project's own targets (never for JUCE or other dependencies).
add_library(morvek_options INTERFACE)
target_compile_options(morvek_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra>
    $<$<CONFIG:Release>:-O3>)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    if(MORVEK_BASELINE_X86_64)
        set(MORVEK_ARCH_FLAGS -march=x86-64)
    else()
        set(MORVEK_ARCH_FLAGS -march=x86-64-v3)
    endif()
    target_compile_options(morvek_options INTERFACE ${MORVEK_ARCH_FLAGS})
endif()
