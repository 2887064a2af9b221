/*
 * Turns a pack's YAML file into a tree of views that know their own place. loadYamlNode parses the
 * file and makes the root Node; toMap and toList open a container, and their lookups hand out
 * child Nodes whose identity is one step longer than the container's. as<T>() does the strict
 * conversion at a leaf, and a failure there or in a lookup builds its message from the identity
 * chain. Values and identities are only read once set.
 */
#include "toval/node.h"

#include "toval/pack_loader.h"
#include "toval/yaml.h"

#include <QMetaType>

#include <climits>
#include <cmath>
#include <vector>

namespace {

// Every constructor of Node, NodeList and NodeMap passes its identity through here, so m_identity
// is not null after construction and path() may dereference it unchecked.
std::shared_ptr<NodeIdentity> orFreshRoot(std::shared_ptr<NodeIdentity> identity)
{
    return identity ? std::move(identity) : std::make_shared<NodeIdentity>(nullptr, QString());
}

std::shared_ptr<NodeIdentity> keyStep(const std::shared_ptr<NodeIdentity> &parent,
                                      const QString &key)
{
    // The arrow is part of the step's name, so path() only has to join names. List lookups pass
    // "[3]" as the key and get " → [3]".
    return std::make_shared<NodeIdentity>(parent, QStringLiteral(" \u2192 %1").arg(key));
}

template <typename T> [[noreturn]] void throwTypeError(const Node &node)
{
    // The three texts go into one arg() call, which replaces all places in a single pass: a "%2"
    // inside a YAML key stays as it is. Chained calls would fill it.
    throw NodeTypeError(QStringLiteral("'%1' must be %2, but was %3")
                            .arg(node.path(),
                                 QString::fromLatin1(QMetaType::typeName(qMetaTypeId<T>())),
                                 QString::fromLatin1(node.value().typeName())));
}

// Qt's own conversion for the container and text types, refused when it reports no way.
template <typename T> T converted(const Node &node)
{
    const QVariant &v = node.value();
    if (v.userType() == qMetaTypeId<T>()) {
        return v.value<T>();
    }
    // Without this test value<T>() would answer an impossible conversion with an empty T, and a
    // wrong type in the YAML would pass unnoticed.
    if (!v.canConvert<T>()) {
        throwTypeError<T>(node);
    }
    return v.value<T>();
}

} // namespace

NodeIdentity::NodeIdentity(std::shared_ptr<NodeIdentity> parent, QString name)
    : m_parent(std::move(parent)), m_name(std::move(name))
{
}

QString NodeIdentity::path() const
{
    // The chain can only be walked from the leaf up, so it is collected first and joined
    // backwards: "[3]", "electrometers", root become root → electrometers → [3]. The raw pointers
    // hold because each identity owns its parent.
    std::vector<const NodeIdentity *> chain;
    for (const NodeIdentity *id = this; id; id = id->m_parent.get()) {
        chain.push_back(id);
    }
    QString result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        result += (*it)->m_name;
    }
    return result;
}

Node::Node() : m_valid(false), m_identity(orFreshRoot(nullptr)) {}

Node::Node(const QVariant &value, std::shared_ptr<NodeIdentity> identity)
    : m_value(value), m_valid(true), m_identity(orFreshRoot(std::move(identity)))
{
}

Node::Node(const QVariant &value, bool valid, std::shared_ptr<NodeIdentity> identity)
    : m_value(value), m_valid(valid), m_identity(orFreshRoot(std::move(identity)))
{
}

Node::Node(std::shared_ptr<NodeIdentity> identity)
    : m_valid(false), m_identity(orFreshRoot(std::move(identity)))
{
}

template <> QString Node::as<QString>() const
{
    return converted<QString>(*this);
}

template <> QByteArray Node::as<QByteArray>() const
{
    return converted<QByteArray>(*this);
}

template <> QVariantList Node::as<QVariantList>() const
{
    return converted<QVariantList>(*this);
}

template <> QStringList Node::as<QStringList>() const
{
    return converted<QStringList>(*this);
}

// Texts must be whole numbers ("12", not "abc" or "2.5"); doubles take Qt's rounding but
// must fit; 64-bit integers must fit.
template <> int Node::as<int>() const
{
    const QVariant &v = m_value;
    bool ok = false;
    int result = 0;
    switch (v.userType()) {
    case QMetaType::Int:
        return v.toInt();
    case QMetaType::Double: {
        // The range is judged after rounding: 2147483647.4 becomes 2147483647 and fits,
        // 2147483647.5 becomes 2147483648 and is refused. NaN and the infinities are refused too,
        // and toInt() is called only for a value that passed.
        const double d = std::round(v.toDouble());
        ok = std::isfinite(d) && d >= double(INT_MIN) && d <= double(INT_MAX);
        result = ok ? v.toInt() : 0;
        break;
    }
    // QVariant::toInt() does not report a 64-bit value that overflows int, so the range is tested
    // here. For 3000000000 the narrowed result is meaningless, but ok is false and it is never
    // returned.
    case QMetaType::LongLong: {
        const qlonglong l = v.toLongLong();
        ok = l >= INT_MIN && l <= INT_MAX;
        result = int(l);
        break;
    }
    case QMetaType::QString:
        // A text outside int's range, such as "3000000000", also clears ok and ends in the type
        // error.
        result = v.toString().toInt(&ok);
        break;
    default:
        // A value with no way to int, such as a list, leaves ok false and reaches the throw below.
        if (v.canConvert<int>()) {
            result = v.toInt(&ok);
        }
    }
    if (!ok) {
        throwTypeError<int>(*this);
    }
    return result;
}

template <> double Node::as<double>() const
{
    const QVariant &v = m_value;
    bool ok = false;
    double result = 0.0;
    switch (v.userType()) {
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QString:
        result = v.toString().toDouble(&ok);
        break;
    default:
        if (v.canConvert<double>()) {
            result = v.toDouble(&ok);
        }
    }
    if (!ok) {
        throwTypeError<double>(*this);
    }
    return result;
}

// Texts must be YAML's words for true and false (or "1" / "0"); any other text is refused
// rather than read as true.
template <> bool Node::as<bool>() const
{
    const QVariant &v = m_value;
    switch (v.userType()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString: {
        const QString text = v.toString();
        const QByteArray utf8 = text.toUtf8();
        const int kind = Toval::yamlScalarKind(utf8.constData());
        if (kind == Toval::kYamlTrue || text == QLatin1String("1")) {
            return true;
        }
        // An empty text must not pass for false even if its kind is kYamlFalse; it goes on to the
        // type error.
        if ((kind == Toval::kYamlFalse && !text.isEmpty()) || text == QLatin1String("0")) {
            return false;
        }
        break;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return v.toBool();
    default:
        break;
    }
    throwTypeError<bool>(*this);
}

NodeList Node::toList() const
{
    // Tested before converting, because the empty value of an invalid node would throw. A missing
    // optional section can thus be opened and asked for optional keys, with paths that still grow
    // step by step.
    if (!m_valid) {
        return NodeList(QVariantList(), false, m_identity);
    }
    return NodeList(as<QVariantList>(), true, m_identity);
}

NodeMap Node::toMap() const
{
    if (!m_valid) {
        return NodeMap(QVariantMap(), false, m_identity);
    }
    return NodeMap(converted<QVariantMap>(*this), true, m_identity);
}

NodeList::NodeList(const QVariantList &list, bool valid, std::shared_ptr<NodeIdentity> identity)
    : m_list(list), m_valid(valid), m_identity(orFreshRoot(std::move(identity)))
{
}

Node NodeList::operator[](int index) const
{
    const QString step = QStringLiteral("[%1]").arg(index);
    if (index < 0 || index >= m_list.size()) {
        throw NodeMissingError(QStringLiteral("'%1' was not found at %2").arg(step, path()));
    }
    return Node(m_list.at(index), keyStep(m_identity, step));
}

NodeMap::NodeMap(const QVariantMap &map, bool valid, std::shared_ptr<NodeIdentity> identity)
    : m_map(map), m_valid(valid), m_identity(orFreshRoot(std::move(identity)))
{
}

Node NodeMap::operator[](const QString &key) const
{
    const auto it = m_map.constFind(key);
    if (it == m_map.cend()) {
        throw NodeMissingError(QStringLiteral("'%1' was not found at %2").arg(key, path()));
    }
    // A key that is present gives a valid node even when its value is null; only a conversion then
    // complains.
    return Node(it.value(), keyStep(m_identity, key));
}

Node NodeMap::value(const QString &key) const
{
    const auto it = m_map.constFind(key);
    if (it == m_map.cend()) {
        return Node(keyStep(m_identity, key));
    }
    return Node(it.value(), keyStep(m_identity, key));
}

Node NodeMap::child(const_iterator it) const
{
    // Only the end is checked, so the iterator must come from this very map.
    if (it == m_map.cend()) {
        throw NodeMissingError(
            QStringLiteral("'%1' was not found at %2").arg(QStringLiteral("<unknown>"), path()));
    }
    return Node(it.value(), keyStep(m_identity, it.key()));
}

Node loadYamlNode(std::shared_ptr<Toval::PackLoader> pack, const QString &fileName)
{
    const QString rootName = QStringLiteral("%1/%2").arg(pack->name, fileName);
    // Read outside the try, so that only parser errors are turned into NodeError. `pack` must not
    // be null.
    const QByteArray bytes = pack->readFile(fileName);
    QVariantList documents;
    try {
        documents = Toval::YamlReader(bytes, fileName).documents();
    } catch (const Toval::YamlError &e) {
        throw NodeError(e.message());
    }
    // An empty result is refused here as well, so first() below has an element.
    if (documents.size() != 1) {
        throw NodeError(QStringLiteral("File '%1' has bad structure").arg(fileName));
    }
    return Node(documents.first(), std::make_shared<NodeIdentity>(nullptr, rootName));
}

boost::numeric::ublas::vector<double> toDoubleVector(const NodeList &list)
{
    // The new elements are uninitialised until the loop sets each one. An element that is no
    // number throws with its own path, and an empty or invalid list gives a vector of size 0.
    boost::numeric::ublas::vector<double> result(list.size());
    for (int i = 0; i < list.size(); ++i) {
        result(i) = list[i].as<double>();
    }
    return result;
}
