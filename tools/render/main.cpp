// morvek-talum-render: renders a WAV file through the Morvek Talum processor.

#include <juce_events/juce_events.h>

#include <iostream>

#include "Renderer.h"

// Exit status is 0 after a render or help, 2 for a UsageError, 1 for other std::exception types
// such as FileError.
int main(int argc, char** argv)
{
    using namespace morvek::render;
    // Declared outside the try block, so JUCE stays initialised until main returns.
    const juce::ScopedJuceInitialiser_GUI juce;
    try
    {
        const RenderOptions options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help)
        {
            std::cout << usageText();
            return 0;
        }
        // The log goes to stderr, apart from the help text on stdout.
        render(options, std::cerr);
        return 0;
    }
    catch (const UsageError& error)
    {
        std::cerr << "morvek-talum-render: " << error.what() << "\n(see --help)\n";
        return 2;
    }
    catch (const std::exception& error)
    {
        std::cerr << "morvek-talum-render: " << error.what() << "\n";
        return 1;
    }
}
