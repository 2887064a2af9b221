/*
 * Checks the inverter loader end to end: committed fixtures, files written into temporary folders
 * and hand-crafted zip archives go in as paths, and the resulting map and error lines are compared
 * with exact expectations. Most tests follow one path: writeFile or a zip builder puts the input
 * on disk, findInverters or readInverterPack loads it, and names or the inverter's info and model
 * show what came out. The map can hold several inverters under one key, so the order within a key
 * is tested too. Errors gather in a list the caller passes in, which has to be cleared before it
 * is reused for another load. Tests that need a failing disk write through its backing path and
 * load through its own path, where the fault rules apply.
 */
#include "spectra/inverter_loader.h"

#include "support/crafted_zip.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"
#include "toval/node.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <private/qzipreader_p.h>
#include <private/qzipwriter_p.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

using SpectMath::InverterMap;

namespace {

// The suffix is joined to the macro as adjacent string literals, so the build must define the
// macro as a quoted string, not as a bare path.
const QString kData = QStringLiteral(TESSARO_TEST_DATA_DIR "/inverters");

// Two electrometers, two mobilities; the smallest inverter the reader accepts.
const char kMinimal[] = "format: 1\n"
                        "name: test pos\n"
                        "yunit: 1/cm^3\n"
                        "instrument_matrix: {rows: 2, cols: 2, data: [[1.0, 0.0], [0.0, 1.0]]}\n"
                        "xpoints: {type: mobility, unit: cm^2/s/V, points: [0.1, 1.0]}\n";

// Creates the parent folders first, so a name such as "inv/sub/below.inverter" works in an empty
// folder, and replaces a file that already exists. The file is closed when the function returns,
// so the content has left Qt's buffer before the caller loads the returned path.
QString writeFile(const QString &folder, const QString &name, const QByteArray &content)
{
    const QString path = QDir(folder).filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
    return path;
}

// Collects the names under one key in the map's own order, which callers compare as part of the
// result. A key that is not there gives an empty list.
QStringList names(const InverterMap &map, const QString &opmode)
{
    QStringList list;
    // The end check has to come before it.key(), as the end iterator has no key to read. The key
    // check stops the walk where the next opmode begins.
    for (auto it = map.constFind(opmode); it != map.cend() && it.key() == opmode; ++it) {
        list.append(it.value()->info->name);
    }
    return list;
}

// Computes the digest apart from the loader, as lowercase hex, so that the info's hash field is
// compared with a value the loader had no part in.
QByteArray sha1Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// Takes the first document only, and first() needs a list that is not empty, so the text must hold
// at least one document.
Node yamlRoot(const QByteArray &text, const QString &name)
{
    return Node(Toval::readYaml(text, name).first(), std::make_shared<NodeIdentity>(nullptr, name));
}

} // namespace

// ---- Discovery over the committed fixtures --------------------------------------------------

TEST(InverterDiscovery, FolderYieldsEachInverterOnceAndSkipsOtherNames)
{
    QStringList errors;
    const InverterMap map =
        SpectMath::findInverters(kData + "/folder", SpectMath::standardUnits(), &errors);
    // An exact check for no errors also proves that the two skipped names are passed over
    // silently, not refused with a message.
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    // folder/a and folder/b hold the same bytes; IGNORED.INVERTER and notes.txt are no inverters.
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(names(map, "ions"), QStringList{"ions pos"});
    EXPECT_EQ(names(map, "particles"), QStringList{"particles pos"});
    EXPECT_FALSE(map.contains("ignored"));

    const auto ions = map.value("ions");
    // The expected hash comes from the fixture's raw bytes at run time, so editing the fixture
    // does not call for a new constant here.
    QFile file(kData + "/folder/a/ions.inverter");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(ions->info->hash, QString::fromLatin1(sha1Hex(file.readAll())));
    EXPECT_EQ(ions->info->inverter_name, "ions.inverter");
    EXPECT_EQ(ions->info->electrometer_group, "pos");
    EXPECT_EQ(ions->info->xPoints().size(), 8u);
    EXPECT_EQ(ions->model.parameters().instrument_matrix.size1(), 8u);
    EXPECT_FALSE(ions->model.parameters().neg_signal_bias); // format 1 without the key

    const auto particles = map.value("particles");
    EXPECT_EQ(particles->info->inverter_name, "particles-v0");
    EXPECT_EQ(particles->info->x_scale, SpectMath::DistributionScale::Radius);
    EXPECT_TRUE(particles->model.parameters().neg_signal_bias); // format 0 always biases
}

TEST(InverterDiscovery, CommittedFixturesLoadWithoutErrors)
{
    QStringList errors;
    // The data folder also holds inverters.invmap. The two inverters it leads to are already found
    // through folder and pack.kvip, so they must not raise the total above six.
    const InverterMap map = SpectMath::findInverters(kData, SpectMath::standardUnits(), &errors);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    // folder: ions pos, particles pos; pack: ions neg, particles neg, ions; demo: demo pos.
    EXPECT_EQ(map.size(), 6);
    // value() gives a default-constructed, empty pointer for a missing key, so the next line has
    // to stop the test before demo is dereferenced.
    const auto demo = map.value("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->model.parameters().instrument_matrix.size1(), 30u);
    // With a post-transform it is that matrix's column count that has to match the size grid: 30
    // columns here for 30 points.
    EXPECT_EQ(demo->model.parameters().posttransform.size2(), 30u);
    EXPECT_EQ(demo->info->xPoints().size(), 30u);
}

TEST(InverterDiscovery, PackLoadsMembersOfSubFolders)
{
    const QString pack = kData + "/pack.kvip";
    QStringList errors;
    // The empty second argument sets no sub-folder, so members at any depth of the archive are
    // taken.
    const InverterMap map =
        SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(map.size(), 3);
    // Archive order is sub/ions neg, then other/ions: the later one comes first.
    EXPECT_EQ(names(map, "ions"), (QStringList{"ions", "ions neg"}));

    const auto particles = map.value("particles");
    ASSERT_TRUE(particles);
    EXPECT_EQ(particles->info->inverter_name, "particles neg.kvix");
    EXPECT_EQ(particles->info->electrometer_group, "neg");
    EXPECT_EQ(particles->info->xPoints().size(), 6u); // through the 10 x 6 post-transform
    // Unpacks the member with Qt's own reader, which shows that the hash covers the member's
    // unpacked content and not its compressed bytes or the whole pack.
    QZipReader zip(pack);
    EXPECT_EQ(particles->info->hash,
              QString::fromLatin1(sha1Hex(zip.fileData("sub/deep/particles neg.kvix"))));
}

// What follows the pack's file name in the path selects members inside the archive. It may name a
// folder, at whatever depth, or one member exactly, and a selection that matches nothing is an
// empty result, not an error.
TEST(InverterDiscovery, PathIntoAPackLoadsTheMembersBelowIt)
{
    struct Case
    {
        const char *name;
        QString path;
        int count;
    };
    // The pack holds three inverters: one directly in sub, one in sub/deep and one in other. So
    // "sub" finds 2, because deeper folders count as well, while "sub/deep" and the full member
    // path find 1 each.
    const Case cases[] = {
        {"sub_folder", kData + "/pack.kvip/sub", 2},
        {"deeper", kData + "/pack.kvip/sub/deep", 1},
        {"one_member", kData + "/pack.kvip/other/ions.inverter", 1},
        {"nothing_matches", kData + "/pack.kvip/none", 0},
    };
    for (const Case &c : cases) {
        QStringList errors;
        const InverterMap map =
            SpectMath::findInverters(c.path, SpectMath::standardUnits(), &errors);
        EXPECT_EQ(map.size(), c.count) << c.name;
        EXPECT_TRUE(errors.isEmpty()) << c.name;
    }
}

TEST(InverterDiscovery, MapListsFilesAndPathsIntoPacks)
{
    QStringList errors;
    const InverterMap map =
        SpectMath::findInverters(kData + "/inverters.invmap", SpectMath::standardUnits(), &errors);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    // Both inverters share the key "particles", so this pins their order within the key as well as
    // their presence.
    EXPECT_EQ(names(map, "particles"), (QStringList{"particles neg", "particles pos"}));
    EXPECT_EQ(map.size(), 2);
}

TEST(InverterDiscovery, ListFormMergesAndRemovesDuplicatesAtTheEnd)
{
    QStringList errors;
    // ions.inverter is reached twice, once by its own path and once through the folder. The
    // folder's two inverters remain after duplicates go, and the missing third path adds its error
    // without costing the results before it.
    const InverterMap map = SpectMath::findInverters(
        QStringList{kData + "/folder/a/ions.inverter", kData + "/folder", kData + "/missing"},
        SpectMath::standardUnits(), &errors);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(errors, QStringList{"Path '" + kData + "/missing' does not exist"});
}

TEST(InverterDiscovery, MissingPathIsOneErrorLine)
{
    const QString path = "/no/such/folder/x.inverter";
    QStringList errors;
    EXPECT_TRUE(SpectMath::findInverters(path, SpectMath::standardUnits(), &errors).isEmpty());
    EXPECT_EQ(errors, QStringList{"Path '/no/such/folder/x.inverter' does not exist"});
    // Without a list the message is dropped.
    EXPECT_TRUE(SpectMath::findInverters(path, SpectMath::standardUnits()).isEmpty());
}

// A folder that cannot be read is no folder without inverters. On a failing disk: a listing
// that fails once is tried again and loses nothing; one that keeps failing costs that folder,
// named with the system's reason, and nothing beside it.
TEST(InverterDiscovery, AFolderThatCannotBeListedIsNamedNotTakenForEmpty)
{
    using TestSupport::FaultDisk;
    // Files are written through backingPath() and loaded through path(). Faults are injected on
    // the loader's side only, so the setup itself cannot trip over a rule.
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    writeFile(disk.backingPath(), "inv/top.inverter", kMinimal);
    // The changed name makes the bytes differ. With identical content the two files would have the
    // same hash, and one would be removed as a duplicate before the test could count it.
    writeFile(disk.backingPath(), "inv/sub/below.inverter",
              QByteArray(kMinimal).replace("test pos", "below pos"));
    const QString folder = disk.path() + "/inv";
    const QString ioError = "Could not list the folder \"%1\": Input/output error";
    struct Case
    {
        const char *name;
        bool always;
        QString pattern;
        QStringList found;
        QStringList errors;
    };
    // In the last case only the sub-folder fails, so "test pos" from the parent must survive
    // beside the error. In the second the parent itself cannot be listed, so the sub-folder is
    // never reached and there is still just one line.
    const Case cases[] = {
        {"first_listing_fails_once", false, "/inv", {"below pos", "test pos"}, {}},
        {"every_listing_fails", true, "/inv", {}, {ioError.arg(folder)}},
        {"sub_folder_fails", true, "/inv/sub", {"test pos"}, {ioError.arg(folder + "/sub")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rules stay in force until cleared, so without this a lasting fault from one case would
        // spoil the next.
        disk.clearRules();
        // injectFrom makes every matching call from the first one on fail, which defeats the retry
        // too. inject fails the first call alone, so the second attempt succeeds and no error may
        // be left behind.
        if (c.always) {
            disk.injectFrom(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1, c.pattern);
        } else {
            disk.inject(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1, c.pattern);
        }
        QStringList errors;
        const InverterMap map =
            SpectMath::findInverters(folder, SpectMath::standardUnits(), &errors);
        QStringList found;
        for (const SpectMath::InverterPointer &inverter : map) {
            found.append(inverter->info->name);
        }
        // Sorting frees the comparison from the map's key order, as only the set of inverters
        // found matters here.
        found.sort();
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(InverterDiscovery, SummariesKeepMapOrder)
{
    const InverterMap map =
        SpectMath::readInverterPack(kData + "/pack.kvip", QString(), SpectMath::standardUnits());
    const auto list = SpectMath::spectrumInfoList(map);
    const auto infoMap = SpectMath::spectrumInfoMap(map);
    ASSERT_EQ(list.size(), 3);
    int i = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it, ++i) {
        // Both sides are pointers, so equality means the list shares the very info object of the
        // inverter and does not hold an equal copy.
        EXPECT_EQ(list[i], it.value()->info);
    }
    // keys() repeats a key once for each of its values, so this compares the number of entries per
    // opmode as well as the opmodes themselves.
    EXPECT_EQ(infoMap.keys(), map.keys());
    // Building the second map must not reverse entries with equal keys: "ions" comes before "ions
    // neg" in the source map and has to stay first.
    EXPECT_EQ(infoMap.values("ions").first()->name, "ions");
}

// ---- Inverter files ---------------------------------------------------------------------------

TEST(InverterFile, ErrorsNameTheFileAndCostOnlyThatFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *name;
        QByteArray content;
        QString message; // %1 is the file's path
    };
    const QByteArray minimal(kMinimal);
    // Three rows cannot follow the two columns of the minimal instrument matrix. The two columns
    // do fit the two-point grid, so the row count is the only mismatch.
    const QByteArray posttransform3x2 =
        "posttransform: {rows: 3, cols: 2, data: [[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]]}\n";
    // Each case spoils one thing in a fresh copy of the minimal text, as QByteArray::replace
    // changes its object in place. Matrix rows stand for signals and columns for values: 3 rows by
    // 2 columns gives "2 values with 3 signals" once smoothing is asked for, and a 2-column matrix
    // with 3 grid points gives "2 values" against "3 points". List positions in messages count
    // from zero, so the short second row is [1].
    const Case cases[] = {
        {"two_documents", minimal + "---\n" + minimal, "File '%1' has bad structure"},
        {"root_is_a_list", "- 1\n- 2\n", "File '%1' has bad structure"},
        {"newer_format", QByteArray(minimal).replace("format: 1", "format: 2"),
         "Inverter requires a newer Lumivue/Tessaro."},
        {"format_1_needs_instrument_matrix",
         QByteArray(minimal).replace("instrument_matrix:", "instrument:"),
         "'instrument_matrix' was not found at %1"},
        {"format_0_needs_instrument", QByteArray(minimal).replace("format: 1", "format: 0"),
         "'instrument' was not found at %1"},
        {"missing_name", QByteArray(minimal).replace("name: test pos\n", ""),
         "'name' was not found at %1"},
        {"unknown_yunit", QByteArray(minimal).replace("yunit: 1/cm^3", "yunit: furlong"),
         "Unknown unit 'furlong' at '%1 \u2192 yunit'"},
        {"bad_type", QByteArray(minimal).replace("type: mobility", "type: diameter"),
         "Setting '%1 \u2192 xpoints \u2192 type' must be 'radius' or 'mobility'"},
        {"bad_point_unit", QByteArray(minimal).replace("unit: cm^2/s/V", "unit: cm^2/"),
         "Setting '%1 \u2192 xpoints \u2192 unit' not understandable: Bad syntax"},
        {"short_data", QByteArray(minimal).replace("[[1.0, 0.0], [0.0, 1.0]]", "[[1.0, 0.0]]"),
         "'%1 \u2192 instrument_matrix \u2192 data' must hold 2 entries, but holds 1"},
        {"short_row", QByteArray(minimal).replace("[0.0, 1.0]]", "[0.0]]"),
         "'%1 \u2192 instrument_matrix \u2192 data \u2192 [1]' must hold 2 entries, but holds 1"},
        {"negative_columns_of_an_empty_matrix",
         QByteArray(minimal).replace("rows: 2, cols: 2, data: [[1.0, 0.0], [0.0, 1.0]]",
                                     "rows: 0, cols: -6, data: []"),
         "'%1 \u2192 instrument_matrix \u2192 cols' must not be negative, but was -6"},
        {"posttransform_rows_differ_from_columns", minimal + posttransform3x2,
         "Inverter '%1': the post-transform has 3 rows, but the instrument matrix has 2 columns"},
        {"grid_differs_from_outputs",
         QByteArray(minimal).replace("points: [0.1, 1.0]", "points: [0.1, 0.5, 1.0]"),
         "Inverter '%1' gives 2 values, but its size grid has 3 points"},
        {"smoothing_needs_as_many_outputs_as_signals",
         QByteArray(minimal).replace(
             "rows: 2, cols: 2, data: [[1.0, 0.0], [0.0, 1.0]]",
             "rows: 3, cols: 2, data: [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]") +
             "smoothing: 1.0\n",
         "Inverter '%1' cannot smooth 2 values with 3 signals"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps the bad files of earlier cases out of this search, so
        // exactly one error line can be expected.
        const QString sub = dir.filePath(c.name);
        const QString bad = writeFile(sub, "bad.inverter", c.content);
        writeFile(sub, "good.inverter", kMinimal);
        QStringList errors;
        const InverterMap map = SpectMath::findInverters(sub, SpectMath::standardUnits(), &errors);
        // The message is copied because the case is const and replace works in place. Unlike
        // arg(), replace leaves a text without %1 as it is, which the newer-format message relies
        // on.
        EXPECT_EQ(errors, QStringList{QString(c.message).replace("%1", bad)});
        EXPECT_EQ(map.size(), 1); // the good file beside it still loads
    }
}

TEST(InverterFile, ReadsTheFormatsDefaultsAndMultiplier)
{
    // Sets the optional keys to values that differ from what would otherwise apply, so a key that
    // is ignored shows up. The coefficients checked further down are left out on purpose and must
    // come back as defaults.
    const QByteArray full =
        "format: 1\n"
        "name: ions pos\n"
        "yunit: 1/cm^3\n"
        "inverter_name: named\n"
        "opmode: other\n"
        "electrometer_group: left\n"
        "neg_signal_bias: true\n"
        "regul_limit: 4.5\n"
        "neg_remove_iterations: 3\n"
        "instrument_matrix: {rows: 1, cols: 2, mult: 1000.0, data: [[5.0, 1.0]]}\n"
        "xpoints: {type: radius, unit: nm, points: [1.0, 2.0]}\n";
    // The content is handed over as bytes and nothing creates this path on disk; it serves to name
    // the inverter.
    const auto inverter =
        SpectMath::parseInverterFile(full, "dir/x.inverter", SpectMath::standardUnits());
    const Inversion::Parameters &par = inverter->model.parameters();
    EXPECT_DOUBLE_EQ(par.instrument_matrix(0, 0), 0.005); // 5 / 1000
    EXPECT_TRUE(par.neg_signal_bias);
    // The optional has to hold a value before the next line dereferences it, hence ASSERT.
    ASSERT_TRUE(par.regul_limit.has_value());
    EXPECT_EQ(*par.regul_limit, 4.5);
    EXPECT_EQ(par.neg_remove_iterations, 3);
    // From here to smoothing the text has no matching key, so these values are the loader's
    // defaults. Changing a default changes how existing inverter files without the key behave.
    EXPECT_EQ(par.initial_regul_coef, 0.1);
    EXPECT_EQ(par.next_regul_coef, 2.0);
    EXPECT_EQ(par.neg_remove_coef, 0.5);
    EXPECT_EQ(par.regul_smoothing_coef, 2.0);
    EXPECT_FALSE(par.regul_off_diag_correction);
    EXPECT_EQ(par.smoothing, 0.0);
    // Whole-grid weights of two points one log10(2) apart: half of it each.
    ASSERT_EQ(par.total_weights.size(), 2u);
    // The radius points are 1 and 2, so their distance is log10(2) - log10(1), about 0.301, and
    // each end point gets half, about 0.151.
    EXPECT_NEAR(par.total_weights(0), 0.5 * std::log10(2.0), 1e-15); // one rounding step
    // Explicit keys win over derived values. Without them the name "ions pos" would give the
    // opmode "ions", and the inverter name would be the file name x.inverter.
    EXPECT_EQ(inverter->info->inverter_name, "named");
    EXPECT_EQ(inverter->info->opmode, "other");
    EXPECT_EQ(inverter->info->electrometer_group, "left");
    EXPECT_EQ(inverter->info->hash, QString::fromLatin1(sha1Hex(full)));
    // The grid is given as radius, yet one mobility is still derived for each of its two points.
    EXPECT_EQ(inverter->info->mobility_points.size(), 2u);

    // Format 0 reads "instrument" and ignores neg_signal_bias: false.
    const QByteArray old = "name: old\nyunit: 1/cm^3\nneg_signal_bias: false\n"
                           "instrument: {rows: 1, cols: 1, data: [[2.0]]}\n"
                           "xpoints: {type: mobility, unit: cm^2/s/V, points: [0.5]}\n";
    const auto v0 =
        SpectMath::parseInverterFile(old, "pack.kvip/sub/old.kvix", SpectMath::standardUnits());
    EXPECT_TRUE(v0->model.parameters().neg_signal_bias);
    // Without an inverter_name key the last part of the path is used, also when the path leads
    // into a pack. The opmode then comes from the name, which is the single word "old" here.
    EXPECT_EQ(v0->info->inverter_name, "old.kvix");
    EXPECT_EQ(v0->info->opmode, "old");
}

TEST(InverterFile, ReadsAMatrixRowByRow)
{
    // The matrix is not square and its numbers all differ, so a mix-up of rows and columns cannot
    // go unseen. Filled column by column, m(0, 2) would be 5 and m(1, 0) would be 2 instead of 3
    // and 4.
    const Node node = yamlRoot("{rows: 2, cols: 3, data: [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]}", "m");
    const Inversion::Matrix m = SpectMath::readInverterMatrix(node);
    ASSERT_EQ(m.size1(), 2u);
    ASSERT_EQ(m.size2(), 3u);
    EXPECT_EQ(m(0, 2), 3.0);
    EXPECT_EQ(m(1, 0), 4.0);
}

TEST(InverterFile, RemoveDuplicatesKeepsTheFirstOfEachHash)
{
    // The two differ only in their path. The hash depends on the content alone, so they count as
    // duplicates of each other.
    const auto a = SpectMath::parseInverterFile(kMinimal, "a.inverter", SpectMath::standardUnits());
    const auto b = SpectMath::parseInverterFile(kMinimal, "b.inverter", SpectMath::standardUnits());
    InverterMap map;
    map.insert("test", a);
    map.insert("test", b); // b now comes first
    SpectMath::removeDuplicateInverters(map);
    // first() must not be called on an empty map, so the size is asserted before it.
    ASSERT_EQ(map.size(), 1);
    // Which one is kept follows the map's order, not the order of insertion: b was inserted last,
    // stands first and therefore stays.
    EXPECT_EQ(map.first(), b);
    // A fixed, well-known SHA-1 digest ties the algorithm and the lowercase hex form down without
    // going through sha1Hex.
    EXPECT_EQ(SpectMath::contentHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---- Map files ---------------------------------------------------------------------------------

TEST(InverterMapFile, ResolvesRelativePathsInKeyOrder)
{
    QTemporaryDir dir;
    // The keys are out of order at both levels, b before a and y before x, so the sorted result
    // cannot come from the order in the text. None of the listed files is created: reading a map
    // file only resolves paths.
    const QString map = writeFile(dir.path(), "m.invmap",
                                  "b: second.inverter\n"
                                  "a: /abs/first.inverter\n"
                                  "c: {y: two.inverter, x: sub/one.inverter}\n");
    // The absolute path stays as it is and the others are joined to the folder of the map file.
    // The nested map under c is flattened in place, x before y.
    EXPECT_EQ(SpectMath::readInverterMapFile(map),
              (QStringList{"/abs/first.inverter", dir.filePath("second.inverter"),
                           dir.filePath("sub/one.inverter"), dir.filePath("two.inverter")}));
}

// The faulty map file and a good inverter are passed side by side in one list, so each case shows
// both the exact error and that the search carries on past it.
TEST(InverterMapFile, ErrorsCostOnlyThatMapFile)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "good.inverter", kMinimal);
    struct Case
    {
        const char *name;
        QByteArray content;
        QString message; // %1 is the map file's path
    };
    // A value at the top level may be a string or a map, but inside such a map only strings are
    // accepted, so the same list gives a different message one level down.
    const Case cases[] = {
        {"list_root", "- good.inverter\n", "File '%1' has bad structure"},
        {"list_value", "a: [good.inverter]\n", "Setting '%1 \u2192 a' must be a string or map"},
        {"list_inside_a_map", "a: {b: [good.inverter]}\n",
         "'%1 \u2192 a \u2192 b' must be QString, but was QVariantList"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString map = writeFile(dir.path(), QString(c.name) + ".invmap", c.content);
        QStringList errors;
        const InverterMap found = SpectMath::findInverters(
            QStringList{map, dir.filePath("good.inverter")}, SpectMath::standardUnits(), &errors);
        EXPECT_EQ(errors, QStringList{QString(c.message).replace("%1", map)});
        EXPECT_EQ(found.size(), 1);
    }
    QStringList errors;
    SpectMath::findInverters(dir.filePath("none.invmap"), SpectMath::standardUnits(), &errors);
    EXPECT_EQ(errors, QStringList{"Path '" + dir.filePath("none.invmap") + "' does not exist"});
    // Read directly, a missing map file throws. The search above reports the same path as an error
    // line instead, so only direct callers have to catch.
    EXPECT_THROW(SpectMath::readInverterMapFile(dir.filePath("none.invmap")), InverterFileError);
}

TEST(InverterMapFile, LoopsAreReportedOnceAndNotFollowed)
{
    QTemporaryDir dir;
    writeFile(dir.path(), "loop/good.inverter", kMinimal);
    // The map holds two loops, one to itself and one to its own folder through ".". The link made
    // below adds a third, a sub-folder that is really its parent.
    const QString self = writeFile(dir.path(), "loop/self.invmap", "a: self.invmap\nb: .\n");
    ASSERT_EQ(::symlink(dir.filePath("loop").toLocal8Bit().constData(),
                        dir.filePath("loop/back").toLocal8Bit().constData()),
              0);
    QStringList errors;
    const InverterMap map =
        SpectMath::findInverters(dir.filePath("loop"), SpectMath::standardUnits(), &errors);
    // The good inverter is met once, although three routes lead back to its folder or to the map
    // beside it.
    EXPECT_EQ(map.size(), 1);
    // The folder reached again through "back", the map listing itself and the map listing its
    // own folder: each a loop, each one line.
    EXPECT_EQ(errors.size(), 3) << errors.join('\n').toStdString();
    for (const QString &e : errors) {
        EXPECT_TRUE(e.startsWith("Inverter search leads back to '")) << e.toStdString();
    }
    EXPECT_TRUE(errors.contains("Inverter search leads back to '" +
                                dir.filePath("loop/self.invmap") + "'; not followed again"));
    Q_UNUSED(self);
}

// A folder of inverters may be one another account writes. A pipe, a link to a device and a link
// out of the folder are each refused at once, naming what they are; the other inverters load.
TEST(InverterDiscovery, NamesInAFolderThatAreNoFileOfItAreRefusedAtOnce)
{
    QTemporaryDir dir;
    // A second temporary folder lies beside the first, not in it, so links to it truly leave the
    // searched folder.
    QTemporaryDir outside;
    const QString folder = dir.filePath("inverters");
    writeFile(folder, "good.inverter", kMinimal);
    // Its own name gives it other bytes and another opmode than the good inverter, so if it were
    // loaded through a link it would show up in the map and not vanish as a duplicate.
    writeFile(outside.path(), "elsewhere/other.inverter",
              QByteArray(kMinimal).replace("test pos", "other pos"));
    // Pipe and device each appear with an inverter suffix and with a pack suffix, because the
    // suffix decides which reader handles the name and each reader has its own error text.
    const QString pipe = QDir(folder).filePath("pipe.inverter");
    const QString pipePack = QDir(folder).filePath("pipe.kvip");
    const QString zero = QDir(folder).filePath("zero.kvix");
    const QString zeroPack = QDir(folder).filePath("zero.zip");
    const QString out = QDir(folder).filePath("out.inverter");
    const QString outFolder = QDir(folder).filePath("elsewhere");
    const QString inside = QDir(folder).filePath("inside.inverter");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here. A loader that opened it before looking at its type would hang this test rather
    // than fail it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipePack).constData(), 0600), 0);
    // Reading /dev/zero never reaches an end, so a loader that read the file whole before judging
    // it would not come back.
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    ASSERT_TRUE(QFile::link("/dev/zero", zeroPack));
    ASSERT_TRUE(QFile::link(outside.filePath("elsewhere/other.inverter"), out));
    ASSERT_TRUE(QFile::link(outside.filePath("elsewhere"), outFolder));
    // The target is relative and so resolved from the link's own folder. It stays inside, which
    // shows that links as such are not refused, only those that lead out.
    ASSERT_TRUE(QFile::link("good.inverter", inside));

    QStringList errors;
    const InverterMap map = SpectMath::findInverters(folder, SpectMath::standardUnits(), &errors);
    // Both lists are sorted, so the test does not depend on the order in which the folder is
    // walked.
    errors.sort();
    // Inside a folder the links to the device are reported as links out of it, not as devices. The
    // kind of the target is named only when such a link is given directly, as further down.
    QStringList expected{
        "Could not open '" + out + "': it is a link out of the folder",
        "Could not open '" + outFolder + "': it is a link out of the folder",
        "Could not open '" + zero + "': it is a link out of the folder",
        "Could not open '" + zeroPack + "': it is a link out of the folder",
        "Could not open file '" + pipe + "': it is a pipe, not a regular file",
        "Unable to open inverter pack '" + pipePack + "': it is a pipe, not a regular file",
    };
    expected.sort();
    EXPECT_EQ(errors, expected);
    // good.inverter and the link to it inside the folder: one inverter, its duplicate removed.
    EXPECT_EQ(names(map, "test"), QStringList{"test pos"});
    EXPECT_EQ(map.size(), 1);

    // Named on its own, a link leads where it leads; a device never reads as an inverter.
    errors.clear();
    // The very link refused during the folder search loads when the caller names it, because no
    // searched folder is there for it to lead out of.
    EXPECT_EQ(SpectMath::findInverters(out, SpectMath::standardUnits(), &errors).size(), 1);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    SpectMath::findInverters(zero, SpectMath::standardUnits(), &errors);
    EXPECT_EQ(errors, QStringList{"Could not open file '" + zero +
                                  "': it is a device, not a regular file"});
    errors.clear();
    SpectMath::findInverters(zeroPack, SpectMath::standardUnits(), &errors);
    EXPECT_EQ(errors, QStringList{"Unable to open inverter pack '" + zeroPack +
                                  "': it is a device, not a regular file"});
    // A path into a pack that is a pipe: the pipe is named, never waited on.
    errors.clear();
    SpectMath::findInverters(pipePack + "/sub/a.inverter", SpectMath::standardUnits(), &errors);
    EXPECT_EQ(errors, QStringList{"Unable to open inverter pack '" + pipePack +
                                  "': it is a pipe, not a regular file"});
}

// ---- Packs -----------------------------------------------------------------------------------

// A pack on a failing disk: a member's read that fails once is tried again and loses nothing;
// one that keeps failing costs that member, named with the system's reason.
TEST(InverterPack, AMemberReadThatFailsIsTriedAgainThenNamed)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    {
        // The pack is written through the backing path and closed before the status check and
        // before any rule is set, so the reads counted below are those of the loader.
        QZipWriter zip(disk.backingPath() + "/p.kvip");
        zip.addFile("good.inverter", kMinimal);
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
    }
    const QString pack = disk.path() + "/p.kvip";
    QStringList errors;
    // The archive's directory is read as it opens; the member's three reads (its local header,
    // its name, its data) come last, and the first of them fails.
    const int counter = disk.inject(FaultDisk::Call::Read, FaultDisk::Fault::Count, 1, "/p.kvip");
    ASSERT_EQ(
        SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors).size(),
        1);
    // The member's reads are the last three, so the first of them is the total minus two. With 7
    // reads in all they would be 5, 6 and 7, and the result 5. If the loader's number of reads per
    // member changes, this offset has to follow.
    const quint64 memberRead = disk.seen(counter) - 2;
    // Calls are numbered from 1, so a smaller number would name no read.
    ASSERT_GE(memberRead, 1U);
    for (const bool always : {false, true}) {
        SCOPED_TRACE(always ? "every_read_fails" : "one_read_fails");
        disk.clearRules();
        // The fault runs from the first number to the second: equal numbers hit that single read,
        // and 0 as the second leaves the range open, so the retry fails as well. The rule is set
        // just before the load, as the counting rule was, so that memberRead means the same read.
        disk.inject(FaultDisk::Rule{FaultDisk::Call::Read, FaultDisk::Fault::Eio, memberRead,
                                    always ? 0 : memberRead, "/p.kvip", -1});
        errors.clear();
        const InverterMap map =
            SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors);
        EXPECT_EQ(map.size(), always ? 0 : 1);
        EXPECT_EQ(errors, always ? QStringList{"Entry \"good.inverter\" of pack '" + pack +
                                               "' could not be read: Input/output error"}
                                 : QStringList());
    }
    disk.clearRules();
}

TEST(InverterPack, MembersStayInsideThePackAndBadEntriesCostOneLine)
{
    QTemporaryDir dir;
    const QString pack = dir.filePath("p.kvip");
    {
        QZipWriter zip(pack);
        zip.addFile("ok/good.inverter", kMinimal);
        // One folder down and two steps up ends above the root of the pack, so resolving the dots
        // has to reveal it, not just a look at how the name begins.
        zip.addFile("a/../../evil.inverter", kMinimal);
        // The name is taken as the archive stores it, leading dots and all.
        zip.addFile("../dots.inverter", kMinimal);
        zip.addFile("empty.inverter", QByteArray());
        // The suffix is matched by case, so this entry is passed over without an error line, just
        // as IGNORED.INVERTER is in a folder.
        zip.addFile("upper.INVERTER", kMinimal);
        zip.close();
    }
    QStringList errors;
    const InverterMap map =
        SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors);
    EXPECT_EQ(map.size(), 1);
    // The lines come in the order of the archive's entries. The empty member is refused by its
    // path, while the two names that lead out are refused by their names although their content is
    // valid.
    EXPECT_EQ(errors, (QStringList{
                          "Path \"a/../../evil.inverter\" lies outside the pack '" + pack + "'",
                          "Path \"../dots.inverter\" lies outside the pack '" + pack + "'",
                          "Unable to read inverters from '" + pack + "/empty.inverter'",
                      }));

    errors.clear();
    // The part after the first pack name is taken as a path inside the archive, here
    // "../p.kvip/ok", and is not tidied up beforehand. Tidied first, it would point to the ok
    // folder and load the good inverter.
    EXPECT_TRUE(
        SpectMath::findInverters(pack + "/../p.kvip/ok", SpectMath::standardUnits(), &errors)
            .isEmpty());
    EXPECT_EQ(errors, QStringList{"Path \"../p.kvip/ok\" lies outside the pack '" + pack + "'"});

    // The suffix alone makes this a pack, so its text is not tried as an inverter or a map.
    const QString notZip = writeFile(dir.path(), "text.kvip", "not a zip");
    errors.clear();
    EXPECT_TRUE(SpectMath::findInverters(notZip, SpectMath::standardUnits(), &errors).isEmpty());
    EXPECT_EQ(errors, QStringList{"Unable to open inverter pack '" + notZip + "'"});
}

// Each damaged pack costs its entry with one line naming the pack and the entry; the inverter is
// not used. Qt's zip reader checked neither sizes nor CRC and loaded all but the cut one, some
// with other numbers than the inverter file holds.
TEST(InverterPack, DamagedEntryIsRefusedNamingThePackAndTheEntry)
{
    using TestSupport::CraftedEntry;
    const QByteArray content(kMinimal);
    // Past the bound only by a comment of spaces, so that a reader without the bound loads it.
    const QByteArray bomb =
        content + "#" + QByteArray(int(SpectMath::kMaxInverterFileBytes), ' ') + "\n";
    struct Case
    {
        const char *name;
        quint16 method;
        // std::function and not a plain function pointer, because some of the lambdas capture
        // content and bomb by reference. Both are declared before the cases and outlive them.
        std::function<void(CraftedEntry &)> damage;
        const char *reason;
    };
    // Methods 0 and 8 are the zip format's stored and deflated. The changed byte needs a stored
    // entry, since only there is the matrix text readable in the data. In the size cases the
    // central and the local record are changed alike, so the two agree with each other and only
    // the real content contradicts them.
    const std::vector<Case> cases = {
        {"changed_byte_stored", 0,
         [](CraftedEntry &e) { e.data.replace("[1.0, 0.0]", "[7.0, 0.0]"); },
         "its content does not match its checksum"},
        {"wrong_crc", 8, [](CraftedEntry &e) { e.crc ^= 0x100; },
         "its content does not match its checksum"},
        {"cut", 8,
         [](CraftedEntry &e) {
             // Both compressed sizes are lowered to the shortened length, so the archive's layout
             // stays consistent and the fault appears only when the deflated data runs out.
             e.data.chop(e.data.size() / 3);
             e.centralCompressed = e.localCompressed = quint32(e.data.size());
         },
         "its compressed data ends early"},
        {"says_it_holds_less", 8, [](CraftedEntry &e) { e.centralSize = e.localSize = 9; },
         "it holds more than the 9 bytes it says"},
        {"says_it_holds_more", 8,
         [&](CraftedEntry &e) { e.centralSize = e.localSize = quint32(content.size()) + 1; },
         "it holds {size} bytes, not the {size+1} it says"},
        {"bomb_past_the_bound", 8, [&](CraftedEntry &e) { e = TestSupport::honest(bomb); },
         "it says it holds {bomb} bytes, more than the {max} such a file may"},
        {"bomb_that_says_it_is_small", 8,
         [&](CraftedEntry &e) {
             e = TestSupport::honest(bomb);
             // The stated size is now well within the bound, so a check of that number alone would
             // pass. The surplus has to be noticed while unpacking.
             e.centralSize = e.localSize = quint32(content.size());
         },
         "it holds more than the {size} bytes it says"},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CraftedEntry entry = TestSupport::honest(content, c.method);
        entry.name = "sub/ions.inverter";
        c.damage(entry);
        // Set again because the bomb cases replace the whole entry and lose the name given before
        // the damage.
        entry.name = "sub/ions.inverter";
        const QString pack = dir.filePath(QStringLiteral("%1.kvip").arg(QLatin1String(c.name)));
        writeFile(dir.path(), QFileInfo(pack).fileName(), TestSupport::craftZip(entry));
        QStringList errors;
        const InverterMap map = SpectMath::findInverters(pack, SpectMath::standardUnits(), &errors);
        EXPECT_TRUE(map.isEmpty());
        // The byte counts are known only at run time, so the reasons carry placeholders. "{size}"
        // does not occur in "{size+1}", as the brace follows directly, so the two cannot be
        // mistaken for each other.
        const QString reason =
            QString::fromUtf8(c.reason)
                .replace("{size+1}", QString::number(content.size() + 1))
                .replace("{size}", QString::number(content.size()))
                .replace("{bomb}", QString::number(bomb.size()))
                .replace("{max}", QString::number(SpectMath::kMaxInverterFileBytes));
        // Passing both values to one arg() call fills them in a single pass, so a percent sign in
        // the pack's path cannot be taken for another placeholder.
        EXPECT_EQ(errors, QStringList{QStringLiteral(
                                          "Entry \"sub/ions.inverter\" of pack '%1' is damaged: %2")
                                          .arg(pack, reason)});
    }
}

// Whatever bit of a pack is flipped, what loads without a word is the inverter the pack was made
// with; any other outcome is an error line or nothing at all.
TEST(InverterPack, NoFlippedBitLoadsAnotherInverterSilently)
{
    QTemporaryDir dir;
    const QString pack = dir.filePath("flip.kvip");
    const QByteArray content(kMinimal);
    // The lambda is called on the spot to set the entry's name before the archive is built. It
    // captures content by reference, which is fine as it has finished by then.
    const QByteArray good = TestSupport::craftZip([&] {
        TestSupport::CraftedEntry e = TestSupport::honest(content);
        e.name = "ions.inverter";
        return e;
    }());
    const QString hash = QString::fromLatin1(sha1Hex(content));
    int silentlyOther = 0;
    // Goes through the whole archive, headers and directory included, not just the packed data.
    // Bit 13, for example, is bit 5 of byte 1.
    for (int bit = 0; bit < good.size() * 8; ++bit) {
        // Each round starts from the intact archive, so exactly one bit differs and flips do not
        // add up.
        QByteArray damaged = good;
        damaged[bit / 8] = char(damaged.at(bit / 8) ^ (1 << (bit % 8)));
        QFile::remove(pack);
        writeFile(dir.path(), "flip.kvip", damaged);
        QStringList errors;
        const InverterMap map =
            SpectMath::readInverterPack(pack, QString(), SpectMath::standardUnits(), &errors);
        // The name is compared beside the hash, because a flip in the stored entry name leaves the
        // content and its hash intact but changes what the inverter is called.
        const bool same = map.size() == 1 && map.first()->info->hash == hash &&
                          map.first()->info->inverter_name == "ions.inverter";
        // An empty map without an error is accepted: a flip in the entry's suffix, for instance,
        // can turn it into a name that is simply skipped. Only a different inverter without any
        // error line counts as a failure.
        if (errors.isEmpty() && !map.isEmpty() && !same) {
            ++silentlyOther;
            // ADD_FAILURE records the bit and lets the loop go on, so one run lists all offending
            // positions and not just the first.
            ADD_FAILURE() << "bit " << bit << " loads another inverter without an error";
        }
    }
    EXPECT_EQ(silentlyOther, 0);
}
