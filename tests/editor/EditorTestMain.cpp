#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Components, timers and image caches want a running message manager; no display is needed.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
