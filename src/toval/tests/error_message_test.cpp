/*
 * Tests the helper messageOf, which runs a callable and returns the message of the error it
 * throws. When the expected type is not thrown, the helper records a non-fatal test failure and
 * returns a placeholder in angle brackets, so both the failure and the returned text are checked.
 */
#include "support/error_message.h"

#include "support/qt_print.h"
#include "toval/errors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(MessageOf, ReturnsTheMessageOfTheExpectedError)
{
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlError>(
                  [] { throw Toval::YamlError(QStringLiteral("bad key"), QStringLiteral("f")); }),
              QStringLiteral("(f) bad key"));
    // A derived error is the expected one too.
    EXPECT_EQ(TestSupport::messageOf([] { throw Toval::PackLoaderError(QStringLiteral("gone")); }),
              QStringLiteral("gone"));
    // An error without a message() gives its what().
    EXPECT_EQ(TestSupport::messageOf<std::runtime_error>([] { throw std::overflow_error("far"); }),
              QStringLiteral("far"));
}

TEST(MessageOf, FailsNamingWhatHappenedInstead)
{
    // The variable is assigned inside the macro's statement, which lets the returned text be
    // checked after the expected failure has been intercepted.
    QString message;
    EXPECT_NONFATAL_FAILURE(message = TestSupport::messageOf<Toval::YamlError>([] {}),
                            "expected a Toval::YamlError, but no error was thrown");
    EXPECT_EQ(message, QStringLiteral("<no error thrown>"));

    EXPECT_NONFATAL_FAILURE(
        message = TestSupport::messageOf<Toval::YamlError>(
            [] { throw Toval::PackLoaderError(QStringLiteral("gone")); }),
        "expected a Toval::YamlError, but a Toval::PackLoaderError was thrown: gone");
    EXPECT_EQ(message, QStringLiteral("<Toval::PackLoaderError thrown: gone>"));

    // With no type named, the default expected type accepts a PackLoaderError, as in the test
    // above, but not a std::runtime_error.
    EXPECT_NONFATAL_FAILURE(message =
                                TestSupport::messageOf([] { throw std::runtime_error("plain"); }),
                            "but a std::runtime_error was thrown: plain");
    EXPECT_EQ(message, QStringLiteral("<std::runtime_error thrown: plain>"));
}

} // namespace
