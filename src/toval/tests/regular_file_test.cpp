/*
 * Puts real files, pipes, links, devices and folders before the opening, reading and listing
 * functions of Toval and compares the refusal, the reason text and the content they give back. The
 * tests build their names in temporary folders that vanish with the test, so they share nothing
 * but the small file writer. One table runs every case through both the two-step way (open, then
 * ask the object) and the one-call read, which must agree. The later tests follow a single
 * descriptor through growth of its file, handover and closing. The listing test ends on a disk
 * that fails on demand, and skips that last part where it cannot be mounted.
 */
#include "toval/regular_file.h"

#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using Refusal = Toval::RegularFile::Refusal;

// True when the file opened and took all of the content. Opening with WriteOnly empties an
// existing file and keeps it in place, so a descriptor opened earlier sees the new content; the
// test of the growing file depends on that. The file is closed on return, before the caller opens
// the path again.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Every kind of name an outside file may be, opened for reading inside its folder. A pipe must
// be refused without waiting for a writer (the test would hang otherwise), a device never read.
TEST(RegularFileTest, RefusesEveryNameThatIsNoRegularFileInsideItsFolder)
{
    QTemporaryDir dir;
    // A second folder beside the first, so that a link to its file truly leaves the folder under
    // test.
    QTemporaryDir outside;
    const QString folder = dir.path();
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("data.txt")), "1234"));
    ASSERT_TRUE(writeFile(outside.filePath(QStringLiteral("secret.txt")), "secret"));
    // No process has this pipe open for writing, so a plain blocking open for reading would wait
    // here for good.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600),
              0);
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    // The target is stored as relative text and resolved from the folder of the link, so it leads
    // to data.txt in the same folder.
    ASSERT_TRUE(QFile::link(QStringLiteral("data.txt"), dir.filePath(QStringLiteral("inside"))));
    // Climbs with ".." but ends at data.txt inside the folder: the rule must judge where a link
    // ends, not how its text looks.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("../data.txt"), dir.filePath(QStringLiteral("sub/up-inside"))));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("secret.txt")),
                            dir.filePath(QStringLiteral("out"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.filePath(QStringLiteral("zero"))));
    // Nothing creates "missing". The table opens both this link and the name itself, which must
    // give different refusals: DanglingLink for the link, System for the absent name.
    ASSERT_TRUE(QFile::link(QStringLiteral("missing"), dir.filePath(QStringLiteral("dangling"))));

    struct Case
    {
        const char *name;
        QString path;
        Toval::LinkRule links;
        // The largest size that may be read. The rows with -1 read 4 and 6 bytes, so -1 sets no
        // bound.
        qint64 maxBytes;
        Refusal refusal;
        // Empty where the open succeeds; otherwise the exact text, without the path.
        QString reason;
        QByteArray content;
    };
    const Toval::LinkRule follow = Toval::LinkRule::Follow;
    const Toval::LinkRule inside = Toval::LinkRule::InsideFolder;
    // The size bound is inclusive: the 4 bytes of data.txt pass with a bound of 4 and are refused
    // with 3. The link "zero" stands here twice: followed, it is refused as a device; held to the
    // folder, it is refused as a link out, so the place of the target is judged before its kind.
    const Case cases[] = {
        {"regular", dir.filePath(QStringLiteral("data.txt")), inside, 4, Refusal::None, {}, "1234"},
        {"pipe",
         dir.filePath(QStringLiteral("pipe")),
         inside,
         -1,
         Refusal::Pipe,
         QStringLiteral("it is a pipe, not a regular file"),
         {}},
        {"character_device",
         QStringLiteral("/dev/zero"),
         follow,
         -1,
         Refusal::Device,
         QStringLiteral("it is a device, not a regular file"),
         {}},
        {"device_through_a_link",
         dir.filePath(QStringLiteral("zero")),
         follow,
         -1,
         Refusal::Device,
         QStringLiteral("it is a device, not a regular file"),
         {}},
        {"folder",
         dir.filePath(QStringLiteral("sub")),
         inside,
         -1,
         Refusal::Folder,
         QStringLiteral("it is a folder, not a regular file"),
         {}},
        {"link_inside",
         dir.filePath(QStringLiteral("inside")),
         inside,
         -1,
         Refusal::None,
         {},
         "1234"},
        {"link_up_but_inside",
         dir.filePath(QStringLiteral("sub/up-inside")),
         inside,
         -1,
         Refusal::None,
         {},
         "1234"},
        {"link_out",
         dir.filePath(QStringLiteral("out")),
         inside,
         -1,
         Refusal::LinkOut,
         QStringLiteral("it is a link out of the folder"),
         {}},
        {"link_to_a_device_out",
         dir.filePath(QStringLiteral("zero")),
         inside,
         -1,
         Refusal::LinkOut,
         QStringLiteral("it is a link out of the folder"),
         {}},
        {"link_out_followed_where_allowed",
         dir.filePath(QStringLiteral("out")),
         follow,
         -1,
         Refusal::None,
         {},
         "secret"},
        {"dangling_link",
         dir.filePath(QStringLiteral("dangling")),
         inside,
         -1,
         Refusal::DanglingLink,
         QStringLiteral("it is a link to nothing"),
         {}},
        {"dangling_link_followed",
         dir.filePath(QStringLiteral("dangling")),
         follow,
         -1,
         Refusal::DanglingLink,
         QStringLiteral("it is a link to nothing"),
         {}},
        {"missing",
         dir.filePath(QStringLiteral("missing")),
         inside,
         -1,
         Refusal::System,
         QStringLiteral("No such file or directory"),
         {}},
        {"over_the_size_bound",
         dir.filePath(QStringLiteral("data.txt")),
         inside,
         3,
         Refusal::TooLarge,
         QStringLiteral("it holds 4 bytes, more than the 3 that may be read"),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Toval::OpenOptions options;
        options.links = c.links;
        // Set for the Follow rows too, where it must not restrict: "out" is read there although
        // its target lies in the other folder.
        options.folder = folder;
        options.maxBytes = c.maxBytes;
        Toval::RegularFile file = Toval::openRegularFile(c.path, options);
        EXPECT_EQ(file.refusal(), c.refusal);
        EXPECT_EQ(file.reason(), c.reason);
        EXPECT_EQ(file.isOpen(), c.refusal == Refusal::None);
        QByteArray content;
        QString failure;
        // Opens the path a second time by itself, so both ways in are held to the same row. A
        // refused row must leave the content empty.
        EXPECT_EQ(Toval::readRegularFile(c.path, options, &content, &failure),
                  c.refusal == Refusal::None);
        EXPECT_EQ(content, c.content);
        // The one-call read wraps the same reason with the path, as in "Cannot open '<path>': it
        // is a link to nothing", and leaves the failure text empty on success.
        EXPECT_EQ(failure, c.refusal == Refusal::None
                               ? QString()
                               : QStringLiteral("Cannot open '%1': %2").arg(c.path, c.reason));
    }
}

TEST(RegularFileTest, LinksAreRefusedWhereNoneMayBeAndFoldersOpenedForWritingAreNamed)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    const QString link = dir.filePath(QStringLiteral("link"));
    // The target does not exist, so an open with O_CREAT that followed the link would create it.
    ASSERT_TRUE(QFile::link(target, link));
    Toval::OpenOptions options;
    options.access = O_RDWR | O_CREAT;
    options.links = Toval::LinkRule::Refuse;
    // The refusal is Link and not DanglingLink: where no link may be, it does not matter what the
    // link leads to.
    EXPECT_EQ(Toval::openRegularFile(link, options).refusal(), Refusal::Link);
    // The link's target is never created through it.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(Toval::openRegularFile(dir.path(), options).refusal(), Refusal::Folder);
    // A pipe without a reader refuses a writer's non-blocking open; it is still named.
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // Write only, because Linux lets O_RDWR open a pipe that has no other end, and the refused
    // open would then not be reached.
    options.access = O_WRONLY;
    EXPECT_EQ(Toval::openRegularFile(pipe, options).refusal(), Refusal::Pipe);
}

TEST(RegularFileTest, AFileThatGrowsPastTheBoundAfterItsOpenIsNotReadOn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing"));
    ASSERT_TRUE(writeFile(path, "12"));
    Toval::OpenOptions options;
    options.maxBytes = 4;
    // At the open the file holds 2 bytes, within the bound of 4, so the size check made there
    // passes.
    Toval::RegularFile file = Toval::openRegularFile(path, options);
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(writeFile(path, "123456"));
    QByteArray content;
    // The file now holds 6 bytes, so the bound has to be checked again at the read. The refusal
    // comes late, on an object that was open, and closes it; the caller gets no content at all
    // rather than the first 4 bytes.
    EXPECT_FALSE(file.readAll(&content));
    EXPECT_TRUE(content.isEmpty());
    EXPECT_EQ(file.refusal(), Refusal::TooLarge);
    EXPECT_EQ(file.reason(), QStringLiteral("it holds 6 bytes, more than the 4 that may be read"));
    EXPECT_FALSE(file.isOpen());
}

TEST(RegularFileTest, TheDescriptorIsClosedWithItsOwnerAndOpenedWithoutBlocking)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data"));
    ASSERT_TRUE(writeFile(path, "x"));
    // Kept outside the block so that the number can still be asked about once its owner is gone.
    int fd = -1;
    {
        Toval::RegularFile file = Toval::openRegularFile(path);
        ASSERT_TRUE(file.isOpen());
        fd = file.handle();
        // The descriptor handed out must block like an ordinary one, so that later reads do not
        // meet O_NONBLOCK.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // With close-on-exec a program started meanwhile does not inherit the open file.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Ownership moves with the same number, not a duplicate: the file object no longer counts
        // as open, and the new owner closes the descriptor at the end of the block.
        Toval::FileDescriptor moved = file.takeDescriptor();
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(moved.get(), fd);
    }
    // Asking a closed descriptor for its flags gives -1. This has to come before the next open,
    // since the system hands out the lowest free number and would make this one valid again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    QFile qfile(path);
    Toval::RegularFile file = Toval::openRegularFile(path);
    // Here the descriptor passes to a QFile, which can read from it while the source object is no
    // longer open.
    ASSERT_TRUE(file.moveInto(qfile, QIODevice::ReadOnly));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(qfile.readAll(), "x");
}

// The files of a folder as QDir::Files lists them, and a folder whose listing fails (a failing
// disk) told apart from an empty one, with the system's reason.
TEST(RegularFileTest, ListsFilesAndTellsAFailedListingFromAnEmptyFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("b.records")), "x"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("A.records")), "x"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral(".hidden")), "x"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("b.records")),
                            dir.filePath(QStringLiteral("link.records"))));
    QStringList names;
    QString failure;
    EXPECT_TRUE(Toval::listFiles(dir.path(), &names, &failure));
    // Compared with QDir first, then with the literal names: the hidden file and the folder are
    // left out, a link to a file counts as a file, and the order is by name, since b.records was
    // made before A.records.
    EXPECT_EQ(names, QDir(dir.path()).entryList(QDir::Files));
    EXPECT_EQ(names, (QStringList{"A.records", "b.records", "link.records"}));

    EXPECT_FALSE(Toval::listFiles(dir.filePath(QStringLiteral("missing")), &names, &failure));
    EXPECT_EQ(failure, QStringLiteral("No such file or directory"));

    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    // Written through the backing folder, not through the mount on which the faults are set.
    ASSERT_TRUE(writeFile(disk.backingPath() + QStringLiteral("/a.records"), "x"));
    disk.inject(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_TRUE(QDir(disk.path()).entryList(QDir::Files).isEmpty()) << "QDir takes it for empty";
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_FALSE(Toval::listFiles(disk.path(), &names, &failure));
    EXPECT_EQ(failure, QStringLiteral("Input/output error"));
    // With the rules gone the same folder lists again, so the failure does not stick. The result
    // is this one name, with none of the three names listed earlier left in the list.
    disk.clearRules();
    EXPECT_TRUE(Toval::listFiles(disk.path(), &names, &failure));
    EXPECT_EQ(names, QStringList{"a.records"});
}

} // namespace
