/*
 * Checks that Toval::errorText gives the readable text of an exception caught as a plain
 * std::exception. Each row of a table throws one kind of error and names the text expected; the
 * parameterized test raises it, catches it by its base and compares. The rows cover errors that
 * carry a QString as well as standard ones, whose what() is read as UTF-8.
 */
#include "toval/errors.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// A module's error that stands outside the Toval::Exception family, as the script errors do.
class OutsideTextError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

struct ErrorCase
{
    const char *name;
    // A function rather than a stored exception, so that each error is thrown with its own
    // concrete type.
    std::function<void()> raise;
    QString text;
};

const ErrorCase kErrors[] = {
    {"toval_exception", [] { throw Toval::Exception(QStringLiteral("gone")); },
     QStringLiteral("gone")},
    {"yaml_error_with_source",
     [] { throw Toval::YamlError(QStringLiteral("bad key"), QStringLiteral("setup.yaml")); },
     QStringLiteral("(setup.yaml) bad key")},
    {"node_error_outside_the_namespace",
     [] { throw NodeMissingError(QStringLiteral("no \"groups\" in run.yaml")); },
     QStringLiteral("no \"groups\" in run.yaml")},
    {"configuration_error",
     [] { throw Spectrometer::ConfigurationError(QStringLiteral("no such opmode")); },
     QStringLiteral("no such opmode")},
    {"text_error_outside_the_family",
     [] { throw OutsideTextError(QStringLiteral("script: attempt to index a nil value")); },
     QStringLiteral("script: attempt to index a nil value")},
    // The message is returned as it is, not through its UTF-8 what().
    {"text_error_beyond_latin1",
     [] { throw Toval::TextError(QStringLiteral("diameter 10 \u00b5m \u2264 limit")); },
     QStringLiteral("diameter 10 \u00b5m \u2264 limit")},
    {"standard_error_utf8", [] { throw std::runtime_error("r\xc3\xa4kning failed"); },
     QStringLiteral("r\u00e4kning failed")},
    {"standard_error_empty", [] { throw std::logic_error(""); }, QString()},
    {"bad_alloc", [] { throw std::bad_alloc(); }, QStringLiteral("std::bad_alloc")},
};

class ErrorText : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ErrorText, GivesTheTextOfEachKindOfException)
{
    const ErrorCase &c = GetParam();
    try {
        c.raise();
        // Reached only if raise() returns; a row that throws nothing would otherwise pass without
        // any comparison.
        FAIL() << "nothing was thrown";
    } catch (const std::exception &e) {
        EXPECT_EQ(Toval::errorText(e), c.text);
    }
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ErrorText, ::testing::ValuesIn(kErrors),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
