// Checks that an action throws exactly one exception class with one text.
// The class must match exactly: the C layer classifies std::invalid_argument
// apart from other std::logic_error, so a subclass is a different answer.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include <gtest/gtest.h>

namespace tamrel::test {

template <class Exception, class Action>
::testing::AssertionResult throwsExactly(Action &&action, std::string_view text)
{
    try {
        action();
    } catch (const std::exception &e) {
        if (typeid(e) != typeid(Exception))
            return ::testing::AssertionFailure()
                   << "threw " << typeid(e).name() << " (\"" << e.what() << "\"), expected "
                   << typeid(Exception).name();
        if (text != e.what())
            return ::testing::AssertionFailure()
                   << "text \"" << e.what() << "\", expected \"" << text << "\"";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "nothing thrown, expected \"" << text << "\"";
}

// The text of whatever the action throws, or "<no exception>".
template <class Action>
std::string messageOf(Action &&action)
{
    try {
        action();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace tamrel::test
