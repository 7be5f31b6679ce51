# Every dependency comes from the system's packages (see scripts/setup.sh).
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)

if(MORVEK_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(MORVEK_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
if(MORVEK_BUILD_PLUGIN)
    find_package(JUCE 7.0.5 CONFIG REQUIRED)
endif()
