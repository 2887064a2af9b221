// YAML documents as the setup, package and inverter readers see them: parsed, then walked
// through the node view with every typed accessor.
#include "fuzz/fuzz_support.h"

#include "toval/errors.h"
#include "toval/node.h"
#include "toval/yaml.h"

namespace {

void walk(const Node &node, int depth)
{
    if (depth > 64) {
        return;
    }
    try {
        (void)node.as<QString>();
    } catch (const NodeError &) {
    }
    try {
        (void)node.as<int>();
    } catch (const NodeError &) {
    }
    try {
        (void)node.as<double>();
    } catch (const NodeError &) {
    }
    try {
        (void)node.as<bool>();
    } catch (const NodeError &) {
    }
    try {
        const NodeList list = node.toList();
        for (int i = 0; i < list.size(); ++i) {
            walk(list[i], depth + 1);
        }
        (void)list[list.size()];
    } catch (const NodeError &) {
    }
    try {
        const NodeMap map = node.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            walk(map.child(it), depth + 1);
        }
        (void)map[QStringLiteral("missing")];
    } catch (const NodeError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QVariantList documents;
    try {
        documents = Toval::readYaml(Fuzz::bytes(data, size), QStringLiteral("fuzz.yaml"));
    } catch (const Toval::YamlError &) {
        return 0;
    }
    for (const QVariant &document : documents) {
        walk(Node(document), 0);
        // What was read and can be written (nulls cannot) reads again.
        QByteArray again;
        try {
            again = Toval::writeYaml(document);
        } catch (const Toval::YamlError &) {
            continue;
        }
        try {
            (void)Toval::readYaml(again, QStringLiteral("again.yaml"));
        } catch (const Toval::YamlError &) {
            __builtin_trap(); // the writer produced a document its own reader refuses
        }
    }
    return 0;
}
