#pragma once

// What a call throws, as text, so that tables of refusals compare messages directly.

#include <exception>
#include <string>
#include <utility>

namespace morvek::test
{
inline const std::string noException = "<no exception>";
inline const std::string otherException = "<other exception>";

// The message of the `Exception` the call throws; `otherException` for any other exception,
// `noException` when it returns.
template <typename Exception = std::exception, typename Call>
std::string thrownMessage(Call&& call)
{
    try
    {
        std::forward<Call>(call)();
    }
    catch (const Exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return otherException;
    }
    return noException;
}
} // namespace morvek::test
