/*
 * Checks how a flag's text is turned into a message, a type and a property map. The text is read
 * as YAML: a map supplies its own keys, a plain string becomes the message, and the other texts
 * tried here keep their whole text as the message and have no properties. One parameterised test
 * runs over a table of texts, and two further tests cover the hash and the default flag.
 */
#include "records/record_flag.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QVariantMap>

namespace Spectrometer {
namespace {

struct FlagCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *text;
    const char *message;
    int type;
    QVariantMap properties;
};

// Expected properties of a text that is a plain string: its content appears under the message key,
// as if it had been written as a map.
QVariantMap messageOnly(const char *message)
{
    return {{QStringLiteral("message"), QString::fromUtf8(message)}};
}

// Rows differ in how YAML types the text: 2024-03-05 counts as a string and gets a message
// property, while 12 and yes are a number and a boolean and get none. The type match is
// case-sensitive, so Warning falls back to a note but stays unchanged in the properties.
const FlagCase kFlags[] = {
    {"plain_sentence", "Pump stopped", "Pump stopped", RecordFlag::kNote,
     messageOnly("Pump stopped")},
    {"quoted_text_loses_its_quotes", "'Flow: low'", "Flow: low", RecordFlag::kNote,
     messageOnly("Flow: low")},
    {"date_stays_text", "2024-03-05", "2024-03-05", RecordFlag::kNote, messageOnly("2024-03-05")},
    {"flow_map_warning",
     "{type: warning, message: Flow low}",
     "Flow low",
     RecordFlag::kWarning,
     {{QStringLiteral("type"), QStringLiteral("warning")},
      {QStringLiteral("message"), QStringLiteral("Flow low")}}},
    {"block_map_failure_keeps_further_keys",
     "type: failure\nmessage: Pump stopped\ncode: 7\n",
     "Pump stopped",
     RecordFlag::kFailure,
     {{QStringLiteral("type"), QStringLiteral("failure")},
      {QStringLiteral("message"), QStringLiteral("Pump stopped")},
      {QStringLiteral("code"), 7}}},
    {"standard_note",
     "{type: note, message: 'Uses unfinalized offset current estimates'}",
     "Uses unfinalized offset current estimates",
     RecordFlag::kNote,
     {{QStringLiteral("type"), QStringLiteral("note")},
      {QStringLiteral("message"), QStringLiteral("Uses unfinalized offset current estimates")}}},
    {"map_without_message",
     "{type: warning, vars: [flow]}",
     "",
     RecordFlag::kWarning,
     {{QStringLiteral("type"), QStringLiteral("warning")},
      {QStringLiteral("vars"), QVariantList{QStringLiteral("flow")}}}},
    {"unknown_type_is_a_note",
     "{type: Warning, message: m}",
     "m",
     RecordFlag::kNote,
     {{QStringLiteral("type"), QStringLiteral("Warning")},
      {QStringLiteral("message"), QStringLiteral("m")}}},
    {"number", "12", "12", RecordFlag::kNote, {}},
    {"boolean", "yes", "yes", RecordFlag::kNote, {}},
    {"list", "[a, b]", "[a, b]", RecordFlag::kNote, {}},
    {"empty_text", "", "", RecordFlag::kNote, {}},
    {"unclosed_bracket_is_not_yaml",
     "{type: failure, message: x",
     "{type: failure, message: x",
     RecordFlag::kNote,
     {}},
    {"first_document_counts", "first\n---\nsecond\n", "first", RecordFlag::kNote,
     messageOnly("first")},
};

class RecordFlagParsing : public ::testing::TestWithParam<FlagCase>
{
};

TEST_P(RecordFlagParsing, ReadsMessageTypeAndProperties)
{
    const FlagCase &c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    const RecordFlag flag(text);

    EXPECT_EQ(flag.text(), text);
    EXPECT_EQ(flag.message(), QString::fromUtf8(c.message));
    EXPECT_EQ(flag.type(), c.type);
    EXPECT_EQ(flag.properties(), c.properties);
}

INSTANTIATE_TEST_SUITE_P(Texts, RecordFlagParsing, ::testing::ValuesIn(kFlags),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(RecordFlag, EqualTextsHaveEqualHashes)
{
    const QString text = QStringLiteral("{type: warning, message: Flow low}");
    EXPECT_EQ(RecordFlag(text).hash(), RecordFlag(QString(text)).hash());
    // Both texts give the message Flow low, so a hash taken from the message alone would fail
    // here.
    EXPECT_NE(RecordFlag(text).hash(), RecordFlag(QStringLiteral("Flow low")).hash());
}

TEST(RecordFlag, DefaultIsAnEmptyNoteWithTheHashOfTheEmptyText)
{
    const RecordFlag flag;
    EXPECT_TRUE(flag.text().isEmpty());
    EXPECT_TRUE(flag.message().isEmpty());
    EXPECT_TRUE(flag.properties().isEmpty());
    EXPECT_EQ(flag.type(), RecordFlag::kNote);
    EXPECT_EQ(flag.hash(), RecordFlag(QString()).hash());
}

} // namespace
} // namespace Spectrometer
