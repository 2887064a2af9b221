/*
 * Checks that values read from YAML files in a pack either convert to the asked C++ type or fail
 * with a message naming the file and the steps down to the value. The fixture tests write small
 * files into a temporary folder and load them through loadYamlNode, which ties each node to its
 * pack and parent. The later tests build nodes straight from a QVariant, so conversions and paths
 * are checked without files. Error texts are compared literally, so rewording a message breaks
 * them.
 */
#include "toval/node.h"

#include "toval/pack_loader.h"

#include "support/error_message.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Path steps as users read them: blank, U+2192 RIGHTWARDS ARROW, blank.
const QString kArrow = QString::fromUtf8(" \xE2\x86\x92 ");

using TestSupport::messageOf;

// Each test gets a fresh object, hence its own temporary folder. Members are destroyed in reverse
// order, so the loader goes before the folder it reads is deleted.
class PackNode : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        QDir(m_tmp.path()).mkdir(QStringLiteral("pack"));
        m_pack = std::make_shared<Toval::DirPackLoader>(m_tmp.filePath(QStringLiteral("pack")));
        // This name starts the paths expected below, as in "p/f.yaml".
        m_pack->name = QStringLiteral("p");
    }

    // Replaces the content if the file exists, and creates no subfolders. A failed open leaves
    // only this helper, so the test goes on to load a missing file.
    void write(const QString &name, const QByteArray &content)
    {
        // Closed on return, which flushes the content before a test loads it.
        QFile f(m_tmp.filePath(QStringLiteral("pack/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QTemporaryDir m_tmp;
    std::shared_ptr<Toval::DirPackLoader> m_pack;
};

TEST_F(PackNode, ErrorsNameTheExactPlaceInTheFile)
{
    write(QStringLiteral("f.yaml"), "a:\n  b: [1, x]\n");
    const NodeMap root = loadYamlNode(m_pack, QStringLiteral("f.yaml")).toMap();
    const NodeList b = root[QStringLiteral("a")].toMap()[QStringLiteral("b")].toList();

    EXPECT_EQ(b[0].as<int>(), 1);
    EXPECT_EQ(b[1].path(),
              QStringLiteral("p/f.yaml") + kArrow + "a" + kArrow + "b" + kArrow + "[1]");
    // Escaped bytes hold whatever encoding the compiler assumes; the expected texts below with a
    // literal arrow need the source read as UTF-8.
    EXPECT_EQ(b[1].path().toUtf8(),
              QByteArray("p/f.yaml \xE2\x86\x92 a \xE2\x86\x92 b \xE2\x86\x92 [1]"));
    EXPECT_EQ(messageOf<NodeTypeError>([&] { b[1].as<int>(); }),
              QString::fromUtf8("'p/f.yaml → a → b → [1]' must be int, but was QString"));
    EXPECT_EQ(messageOf<NodeTypeError>(
                  [&] { root[QStringLiteral("a")].toMap()[QStringLiteral("b")].as<int>(); }),
              QString::fromUtf8("'p/f.yaml → a → b' must be int, but was QVariantList"));
    EXPECT_EQ(messageOf<NodeTypeError>([&] { root[QStringLiteral("a")].toList(); }),
              QString::fromUtf8("'p/f.yaml → a' must be QVariantList, but was QVariantMap"));
    EXPECT_EQ(messageOf<NodeTypeError>([&] { b[0].toMap(); }),
              QString::fromUtf8("'p/f.yaml → a → b → [0]' must be QVariantMap, but was int"));
    // The list has indexes 0 and 1, so 2 is the first one past the end. A missing step is quoted
    // apart from its parent's path, whereas a type error quotes the full path.
    EXPECT_EQ(messageOf<NodeMissingError>([&] { b[2]; }),
              QString::fromUtf8("'[2]' was not found at p/f.yaml → a → b"));
}

TEST_F(PackNode, MissingKeysRequiredAndOptional)
{
    write(QStringLiteral("f.yaml"), "a: {b: [1, x]}\nn: 3\n");
    const NodeMap root = loadYamlNode(m_pack, QStringLiteral("f.yaml")).toMap();

    EXPECT_EQ(messageOf<NodeMissingError>([&] { root[QStringLiteral("c")]; }),
              QStringLiteral("'c' was not found at p/f.yaml"));
    // Unlike operator[], value() does not throw for an absent key: it gives an invalid node that
    // still knows its path, so the error comes at conversion.
    const Node c = root.value(QStringLiteral("c"));
    EXPECT_FALSE(c.isValid());
    // The text ends after "was " because an invalid QVariant has no type name.
    EXPECT_EQ(messageOf<NodeTypeError>([&] { c.as<int>(); }),
              QString::fromUtf8("'p/f.yaml → c' must be int, but was "));
    // An absent list or map reads as empty instead of throwing, so optional sections can be looped
    // over without a check.
    EXPECT_FALSE(c.toList().isValid());
    EXPECT_EQ(c.toList().size(), 0);
    EXPECT_EQ(c.toMap().size(), 0);
    EXPECT_EQ(c.toMap().path(), QString::fromUtf8("p/f.yaml → c"));
    EXPECT_EQ(root.valueOr(QStringLiteral("c"), 5), 5);
    EXPECT_EQ(root.valueOr(QStringLiteral("n"), 5), 3);

    // A value found neither in the file nor as a default, so a failed read() that touched its
    // target would show.
    int out = 42;
    EXPECT_FALSE(root.read(QStringLiteral("c"), out));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(root.read(QStringLiteral("n"), out));
    EXPECT_EQ(out, 3);

    // The end iterator has no key to name, hence the placeholder in the message.
    EXPECT_EQ(messageOf<NodeMissingError>([&] { root.child(root.end()); }),
              QStringLiteral("'<unknown>' was not found at p/f.yaml"));
    QStringList paths;
    // Here file order and sorted key order agree, so this does not tell which one iteration
    // follows.
    for (auto it = root.begin(); it != root.end(); ++it) {
        paths << root.child(it).path();
    }
    EXPECT_EQ(paths,
              (QStringList{QString::fromUtf8("p/f.yaml → a"), QString::fromUtf8("p/f.yaml → n")}));
}

TEST_F(PackNode, FilesThatCannotBeUsed)
{
    // Two documents in one file and, below, none at all give the same error: a file must hold
    // exactly one.
    write(QStringLiteral("two.yaml"), "--- 1\n--- 2\n");
    write(QStringLiteral("none.yaml"), "# only a comment\n");
    write(QStringLiteral("broken.yaml"), "a: {b: 1\n");
    EXPECT_EQ(messageOf<NodeError>([&] { loadYamlNode(m_pack, QStringLiteral("two.yaml")); }),
              QStringLiteral("File 'two.yaml' has bad structure"));
    EXPECT_EQ(messageOf<NodeError>([&] { loadYamlNode(m_pack, QStringLiteral("none.yaml")); }),
              QStringLiteral("File 'none.yaml' has bad structure"));
    // Only the prefix is compared, leaving the parser's own wording free to differ.
    EXPECT_TRUE(messageOf<NodeError>([&] {
                    loadYamlNode(m_pack, QStringLiteral("broken.yaml"));
                }).startsWith(QStringLiteral("(broken.yaml) parser error: ")));
    // Pack errors are not turned into node errors.
    EXPECT_EQ(messageOf<Toval::PackLoaderError>(
                  [&] { loadYamlNode(m_pack, QStringLiteral("missing.yaml")); }),
              QStringLiteral("File \"%1\" does not exist")
                  .arg(m_tmp.filePath(QStringLiteral("pack/missing.yaml"))));
}

TEST_F(PackNode, FolderAndZipPacksGiveTheSameNodes)
{
    const QByteArray yaml = "opmodes:\n- {name: pos, ratio: 2.5}\n";
    write(QStringLiteral("measurement_conf.yaml"), yaml);
    const QString zipPath = m_tmp.filePath(QStringLiteral("pack.zip"));
    {
        // The inner scope matters: the writer's destructor closes the archive and writes its
        // directory, without which openPack would meet an incomplete zip.
        QZipWriter zip(zipPath);
        zip.addFile(QStringLiteral("measurement_conf.yaml"), yaml);
    }
    m_pack->name.clear();
    for (const auto &pack :
         {Toval::openPack(m_tmp.filePath(QStringLiteral("pack"))), Toval::openPack(zipPath)}) {
        const Node name = loadYamlNode(pack, QStringLiteral("measurement_conf.yaml"))
                              .toMap()[QStringLiteral("opmodes")]
                              .toList()[0]
                              .toMap()[QStringLiteral("name")];
        EXPECT_EQ(name.as<QString>(), QStringLiteral("pos"));
        // These packs have no name, so the path starts with the slash that follows "p" elsewhere.
        EXPECT_EQ(name.path(), QString::fromUtf8("/measurement_conf.yaml → opmodes → [0] → name"));
        EXPECT_THROW(loadYamlNode(pack, QStringLiteral("absent.yaml")), Toval::PackLoaderError);
    }
}

// A null error marks a row that must convert, and then expected is compared; otherwise expected is
// ignored.
struct AsCase
{
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char *name;
    QVariant value;
    // Must be spelled as Qt names the type, since it both selects the conversion in ask() and is
    // compared with the result's type name.
    const char *asked;
    QVariant expected; // when the conversion succeeds
    const char *error; // else the whole message, for a node at the root "r"
};

// Turns a type name known at run time into the matching as<T>() call; the QVariant returned keeps
// the exact type for checking.
QVariant ask(const Node &node, const std::string &type)
{
    if (type == "int") {
        return node.as<int>();
    }
    if (type == "double") {
        return node.as<double>();
    }
    if (type == "bool") {
        return node.as<bool>();
    }
    if (type == "QString") {
        return node.as<QString>();
    }
    if (type == "QByteArray") {
        return node.as<QByteArray>();
    }
    if (type == "QVariantList") {
        return node.as<QVariantList>();
    }
    // Any name not matched above ends here, so a new type in the table needs its own branch.
    return node.as<QStringList>();
}

// Rows sit at the edges of each conversion. The number 2.5 rounds to 3 as int, but the text "2.5"
// is refused; 1e10 is refused because int ends at 2147483647, while 99999999999 fits a double
// exactly. Empty text is an error for bool, not false.
const AsCase kAsCases[] = {
    {"text_12_as_int", QStringLiteral("12"), "int", 12, nullptr},
    {"text_abc_as_int", QStringLiteral("abc"), "int", {}, "'r' must be int, but was QString"},
    {"text_2_5_as_int", QStringLiteral("2.5"), "int", {}, "'r' must be int, but was QString"},
    {"double_2_5_as_int_rounds_like_qt", 2.5, "int", 3, nullptr},
    {"double_too_big_for_int", 1e10, "int", {}, "'r' must be int, but was double"},
    {"int64_as_int", qlonglong(99999999999LL), "int", {}, "'r' must be int, but was qlonglong"},
    {"small_int64_as_int", qlonglong(-5), "int", -5, nullptr},
    {"list_as_int", QVariantList{1}, "int", {}, "'r' must be int, but was QVariantList"},
    {"null_as_int", QVariant(), "int", {}, "'r' must be int, but was "},
    {"text_as_double", QStringLiteral("2.5"), "double", 2.5, nullptr},
    {"int_as_double", 7, "double", 7.0, nullptr},
    {"int64_as_double", qlonglong(99999999999LL), "double", 99999999999.0, nullptr},
    {"text_abc_as_double",
     QStringLiteral("abc"),
     "double",
     {},
     "'r' must be double, but was QString"},
    {"yes_as_bool", QStringLiteral("yes"), "bool", true, nullptr},
    {"off_as_bool", QStringLiteral("off"), "bool", false, nullptr},
    {"maybe_as_bool", QStringLiteral("maybe"), "bool", {}, "'r' must be bool, but was QString"},
    {"empty_text_as_bool", QStringLiteral(""), "bool", {}, "'r' must be bool, but was QString"},
    {"one_as_bool", 1, "bool", true, nullptr},
    {"int_as_text", 12, "QString", QStringLiteral("12"), nullptr},
    {"double_as_text", 2.5, "QString", QStringLiteral("2.5"), nullptr},
    {"list_as_text", QVariantList{}, "QString", {}, "'r' must be QString, but was QVariantList"},
    {"null_as_text", QVariant(), "QString", {}, "'r' must be QString, but was "},
    {"text_as_bytes", QStringLiteral("abc"), "QByteArray", QByteArray("abc"), nullptr},
    {"list_as_string_list", QVariantList{1, QStringLiteral("a")}, "QStringList",
     QStringList{QStringLiteral("1"), QStringLiteral("a")}, nullptr},
    {"map_as_list",
     QVariantMap{},
     "QVariantList",
     {},
     "'r' must be QVariantList, but was QVariantMap"},
};

class NodeAs : public ::testing::TestWithParam<AsCase>
{
};

TEST_P(NodeAs, ConvertsOrNamesThePlace)
{
    const AsCase &c = GetParam();
    // No parent and the step "r" make the whole path just "r", as the table's messages expect.
    const Node node(c.value, std::make_shared<NodeIdentity>(nullptr, QStringLiteral("r")));
    if (c.error) {
        EXPECT_EQ(messageOf<NodeTypeError>([&] { ask(node, c.asked); }),
                  QString::fromUtf8(c.error));
    } else {
        const QVariant got = ask(node, c.asked);
        // Checked apart from the value because QVariant equality converts between numeric types: a
        // double 3.0 would equal the int 3. The std::string makes this compare text, not pointers.
        EXPECT_EQ(got.typeName(), std::string(c.asked));
        EXPECT_EQ(got, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NodeAs, ::testing::ValuesIn(kAsCases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Node, UnnamedRootsAndInvalidNodes)
{
    // Without an identity the root adds no text, so its child's path begins with the arrow and its
    // blanks.
    const Node root(QVariantMap{{QStringLiteral("k"), 1}});
    EXPECT_TRUE(root.isValid());
    EXPECT_EQ(root.toMap()[QStringLiteral("k")].path(), QString::fromUtf8(" → k"));
    const Node invalid(std::make_shared<NodeIdentity>(nullptr, QStringLiteral("x")));
    EXPECT_FALSE(invalid.isValid());
    EXPECT_FALSE(invalid.value().isValid());
    // The flag wins over the content: the node is invalid although it was given a 3.
    EXPECT_FALSE(Node(QVariant(3), false).isValid());
}

TEST(Node, ToDoubleVectorReadsEveryElement)
{
    // An int, a double and a numeric text, so each element must go through conversion to double.
    const Node node(QVariantList{1, 2.5, QStringLiteral("3")},
                    std::make_shared<NodeIdentity>(nullptr, QStringLiteral("v")));
    const auto v = toDoubleVector(node.toList());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v(0), 1.0);
    EXPECT_EQ(v(1), 2.5);
    EXPECT_EQ(v(2), 3.0);
    // An invalid node gives an empty list, and that an empty vector, not an error.
    EXPECT_EQ(toDoubleVector(Node().toList()).size(), 0u);

    // Element 0 converts and element 1 does not, so the message must carry the failing index, not
    // just the list's path.
    const Node bad(QVariantList{1, QStringLiteral("x")},
                   std::make_shared<NodeIdentity>(nullptr, QStringLiteral("v")));
    EXPECT_EQ(messageOf<NodeTypeError>([&] { toDoubleVector(bad.toList()); }),
              QString::fromUtf8("'v → [1]' must be double, but was QString"));
}

} // namespace
