#pragma once

// The message of the error an action throws, for tests that compare whole messages.

#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QString>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace TestSupport {

namespace Detail {

inline std::string typeName(const std::type_info &type)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

template <typename E, typename = void> struct HasMessage : std::false_type
{
};
template <typename E>
struct HasMessage<E, std::void_t<decltype(std::declval<const E &>().message())>> : std::true_type
{
};

// The text of an error: its message, or what() for errors that carry no QString.
template <typename E> QString textOf(const E &e)
{
    if constexpr (HasMessage<E>::value) {
        return e.message();
    } else {
        return QString::fromUtf8(e.what());
    }
}

} // namespace Detail

// Runs `action` and returns the message of the `E` it throws (what() of an `E` without a
// message()). An action that throws nothing or
// throws another error fails the calling test and returns a text saying which, so a comparison
// with the expected message fails as well.
template <typename E = Toval::TextError, typename Action> QString messageOf(Action &&action)
{
    const std::string expected = Detail::typeName(typeid(E));
    try {
        std::forward<Action>(action)();
    } catch (const E &e) {
        return Detail::textOf(e);
    } catch (const std::exception &e) {
        const std::string thrown = Detail::typeName(typeid(e));
        ADD_FAILURE() << "expected a " << expected << ", but a " << thrown
                      << " was thrown: " << e.what();
        return QStringLiteral("<%1 thrown: %2>")
            .arg(QString::fromStdString(thrown), QString::fromUtf8(e.what()));
    }
    ADD_FAILURE() << "expected a " << expected << ", but no error was thrown";
    return QStringLiteral("<no error thrown>");
}

// The message of the `E` that `action` throws; none when it returns. For loops that go on until
// an action fails; any other error passes through to the test.
template <typename E = Toval::TextError, typename Action>
std::optional<QString> messageIfThrown(Action &&action)
{
    try {
        std::forward<Action>(action)();
    } catch (const E &e) {
        return Detail::textOf(e);
    }
    return std::nullopt;
}

} // namespace TestSupport
