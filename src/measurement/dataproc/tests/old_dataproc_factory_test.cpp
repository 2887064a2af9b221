/*
 * Builds processors from YAML files in a temporary package directory and checks the settings they
 * end up with. Each test writes its files first, then asks for a prepared factory and lets it
 * create the processor. The settings come from dataproc_conf.yaml or, without it, from the
 * dataproc map in configuration.yaml. The weights arrive normalised, unlike those that come
 * straight from reading a configuration.
 */
#include "measurement/dataproc/old_dataproc_factory.h"

#include "measurement/dataproc/old_dataproc.h"
#include "support/error_message.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <vector>

namespace Spectrometer {
namespace {

class OldDataprocFactoryTest : public ::testing::Test
{
protected:
    // Replaces a file of the same name. The file is closed when the function returns, so the text
    // is on the disk before create() looks for it.
    void write(const QString &name, const QByteArray &text)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Makes a new pack loader at every call and keeps it in m_pack, which lets a test check that
    // the settings hold that very object.
    OldDataprocFactory factory()
    {
        auto metadata = std::make_shared<RecordMetadata>();
        metadata->totalElectrometers = 2;
        metadata->opmodes = {OpmodeInfo{0, QStringLiteral("measure"), false}};
        m_pack = std::make_shared<Toval::DirPackLoader>(m_dir.path());
        // This name, not the temporary path, appears in the error texts, which keeps them the same
        // in every run.
        m_pack->name = QStringLiteral("pack");
        OldDataprocFactory f;
        f.setMetadata(metadata);
        f.setTickFrequency(100.0);
        f.setPackLoader(m_pack);
        f.setRawVariant(0);
        f.setBlockVariant(1);
        return f;
    }

    // A std::vector can be compared as a whole with a list of expected weights.
    static std::vector<double> weights(const DataprocSettings &s)
    {
        return std::vector<double>(s.filter.begin(), s.filter.end());
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Toval::PackLoader> m_pack;
};

// The limit and the threshold differ from the defaults 0.5 and 5.0, so finding them in the
// settings proves they were read.
const QByteArray kConf =
    "filter: [1, 2, 1]\nfilter_weight_limit: 0.7\noutlier_drop_threshold: 4.0\n";

TEST_F(OldDataprocFactoryTest, DataprocConfWinsAndConfigurationIsNeverRead)
{
    write(QStringLiteral("dataproc_conf.yaml"), kConf);
    // The bracket is left open, so parsing this file would fail; that create() succeeds shows it
    // was not parsed.
    write(QStringLiteral("configuration.yaml"), "[not yaml");
    auto f = factory();
    // The settings keep these in two parallel lists: position 0 holds 10 s and variant 2, position
    // 1 holds 60 s and variant 3.
    f.addAveragingVariant(2, 10);
    f.addAveragingVariant(3, 60);
    // The processor has to be kept in a variable, as the settings below are a reference into it.
    const auto proc = f.create();
    const DataprocSettings &s = proc->settings();
    EXPECT_EQ(weights(s), (std::vector<double>{0.25, 0.5, 0.25})); // 1, 2, 1 over 4: exact
    EXPECT_EQ(s.filterWeightLimit, 0.7);
    EXPECT_EQ(s.dropThreshold, 4.0);
    EXPECT_EQ(s.pack, m_pack);
    EXPECT_EQ(s.tickFrequency, 100.0);
    EXPECT_EQ(s.rawVariant, 0);
    EXPECT_EQ(s.blockVariant, 1);
    EXPECT_EQ(s.averagingPeriods,
              (std::vector<boost::posix_time::time_duration>{boost::posix_time::seconds(10),
                                                             boost::posix_time::seconds(60)}));
    EXPECT_EQ(s.periodVariants, (std::vector<int>{2, 3}));
    EXPECT_EQ(s.unknownOffsetVariance, 1e10);
    EXPECT_TRUE(s.skipSingleSampleAverages);
}

TEST_F(OldDataprocFactoryTest, DataprocMapOfConfigurationGivesTheSameSettings)
{
    write(QStringLiteral("configuration.yaml"),
          "other: 1\ndataproc:\n  filter: [1, 2, 1]\n  filter_weight_limit: 0.7\n"
          "  outlier_drop_threshold: 4.0\n");
    const auto proc = factory().create();
    EXPECT_EQ(weights(proc->settings()), (std::vector<double>{0.25, 0.5, 0.25}));
    EXPECT_EQ(proc->settings().filterWeightLimit, 0.7);
    EXPECT_EQ(proc->settings().dropThreshold, 4.0);
}

// The file exists but lacks the map. The error then names the preferred file, not the missing key.
TEST_F(OldDataprocFactoryTest, ConfigurationWithoutDataprocNamesTheMissingFile)
{
    write(QStringLiteral("configuration.yaml"), "other: 1\n");
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { factory().create(); }),
              QStringLiteral("Dataproc configuration 'dataproc_conf.yaml' was not found."));
}

// With an empty directory the loader's own error comes through instead of a configuration error.
TEST_F(OldDataprocFactoryTest, PackageWithNeitherFileFailsWithThePackError)
{
    EXPECT_THROW(factory().create(), Toval::PackLoaderError);
}

TEST_F(OldDataprocFactoryTest, FiveWeightsGiveAFiveWeightFilter)
{
    write(QStringLiteral("dataproc_conf.yaml"),
          "filter: [1, 1, 2, 1, 1]\nfilter_weight_limit: 0.5\noutsider_drop_threshold: 3\n");
    const auto proc = factory().create();
    EXPECT_EQ(proc->settings().filter.size(), 5u);
    // Counted from 0, the middle of five weights is position 2, with two on either side.
    EXPECT_EQ(proc->recordFilter().centre(), 2);
    EXPECT_EQ(proc->settings().dropThreshold, 3.0);
}

// A missing weight limit is an error and does not fall back to the default 0.5.
TEST_F(OldDataprocFactoryTest, MissingKeyAndZeroFilterAreRefused)
{
    write(QStringLiteral("dataproc_conf.yaml"), "filter: [1]\noutlier_drop_threshold: 3\n");
    EXPECT_EQ(TestSupport::messageOf<NodeMissingError>([&] { factory().create(); }),
              QStringLiteral("'filter_weight_limit' was not found at pack/dataproc_conf.yaml"));
    write(QStringLiteral("dataproc_conf.yaml"),
          "filter: [0.0, 0.0]\nfilter_weight_limit: 0.5\noutlier_drop_threshold: 3\n");
    // Calls factory() again, so the rewritten file is read through a new loader.
    EXPECT_THROW(factory().create(), ConfigurationError);
}

} // namespace
} // namespace Spectrometer
