#pragma once

// A read-only view of a YAML tree (QVariant) that remembers where every value lies, so that
// a failed conversion or lookup names the place, e.g. "pack/main.yaml → electrometers → [3]".

#include "toval/errors.h"

#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace Toval {
class PackLoader;
}

// Where a node lies: a root name ("pack/file.yaml", possibly empty) or one step below a parent
// (" → key" or " → [index]"). Immutable and shared by all nodes at the same place.
class NodeIdentity
{
public:
    NodeIdentity(std::shared_ptr<NodeIdentity> parent, QString name);

    // The root name followed by every step down to here.
    QString path() const;

    const std::shared_ptr<NodeIdentity> &parent() const { return m_parent; }
    const QString &name() const { return m_name; }

private:
    const std::shared_ptr<NodeIdentity> m_parent;
    const QString m_name;
};

class NodeList;
class NodeMap;

// One value of the tree with its place. An invalid node stands for a missing optional key; it
// keeps the place where the key would have been.
class Node
{
public:
    // An invalid node at a fresh, unnamed root.
    Node();
    // A valid node; without an identity it is an unnamed root.
    explicit Node(const QVariant &value, std::shared_ptr<NodeIdentity> identity = nullptr);
    Node(const QVariant &value, bool valid, std::shared_ptr<NodeIdentity> identity = nullptr);
    // An invalid node without a value at that place.
    explicit Node(std::shared_ptr<NodeIdentity> identity);

    bool isValid() const { return m_valid; }
    const QVariant &value() const { return m_value; }
    const std::shared_ptr<NodeIdentity> &identity() const { return m_identity; }
    QString path() const { return m_identity->path(); }

    // The value as T (QString, int, bool, double, QByteArray, QVariantList, QStringList).
    // NodeTypeError "'path' must be T, but was type" when the value does not convert, also for
    // texts that are not numbers (never a silent 0) and for numbers outside int's range.
    // The valid flag is not looked at: an invalid node throws with an empty type name.
    template <typename T> T as() const;

    // An invalid node gives an empty, invalid view; a valid one must hold a list (or a map).
    NodeList toList() const;
    NodeMap toMap() const;

private:
    QVariant m_value;
    bool m_valid = true;
    std::shared_ptr<NodeIdentity> m_identity;
};

template <> QString Node::as<QString>() const;
template <> int Node::as<int>() const;
template <> bool Node::as<bool>() const;
template <> double Node::as<double>() const;
template <> QByteArray Node::as<QByteArray>() const;
template <> QVariantList Node::as<QVariantList>() const;
template <> QStringList Node::as<QStringList>() const;

class NodeList
{
public:
    NodeList(const QVariantList &list, bool valid, std::shared_ptr<NodeIdentity> identity);

    bool isValid() const { return m_valid; }
    const std::shared_ptr<NodeIdentity> &identity() const { return m_identity; }
    QString path() const { return m_identity->path(); }
    const QVariantList &values() const { return m_list; }
    int size() const { return m_list.size(); }

    // The element at index with the step " → [index]". An index outside the list is a
    // NodeMissingError naming "[index]" and the list's path.
    Node operator[](int index) const;

private:
    QVariantList m_list;
    bool m_valid = true;
    std::shared_ptr<NodeIdentity> m_identity;
};

// Iterated in ascending key order (QMap order).
class NodeMap
{
public:
    using const_iterator = QVariantMap::const_iterator;

    NodeMap(const QVariantMap &map, bool valid, std::shared_ptr<NodeIdentity> identity);

    bool isValid() const { return m_valid; }
    const std::shared_ptr<NodeIdentity> &identity() const { return m_identity; }
    QString path() const { return m_identity->path(); }
    const QVariantMap &values() const { return m_map; }
    int size() const { return m_map.size(); }
    bool contains(const QString &key) const { return m_map.contains(key); }
    QStringList keys() const { return m_map.keys(); }
    const_iterator begin() const { return m_map.cbegin(); }
    const_iterator end() const { return m_map.cend(); }

    // A required key: NodeMissingError "'key' was not found at path" when it is missing.
    Node operator[](const QString &key) const;
    // An optional key: a missing one gives an invalid node already placed at " → key".
    Node value(const QString &key) const;
    // The child at an iterator of this map; end() is a NodeMissingError for "<unknown>".
    Node child(const_iterator it) const;

    // out = the key's value as T when present (true); otherwise out is untouched (false).
    template <typename T> bool read(const QString &key, T &out) const
    {
        const auto it = m_map.constFind(key);
        if (it == m_map.cend()) {
            return false;
        }
        out = child(it).as<T>();
        return true;
    }

    template <typename T> T valueOr(const QString &key, T defaultValue) const
    {
        read(key, defaultValue);
        return defaultValue;
    }

private:
    QVariantMap m_map;
    bool m_valid = true;
    std::shared_ptr<NodeIdentity> m_identity;
};

// The root node of a single-document YAML file of a pack, named "packName/fileName".
// PackLoaderError passes through; YAML errors and a document count other than one are
// NodeError.
Node loadYamlNode(std::shared_ptr<Toval::PackLoader> pack, const QString &fileName);

// Every element read as double.
boost::numeric::ublas::vector<double> toDoubleVector(const NodeList &list);
