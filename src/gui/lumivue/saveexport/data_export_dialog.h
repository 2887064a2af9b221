#pragma once

// The viewer's "Export data" window: the general settings and an ordered list of fields, each on
// a page of its own. It does not export: it emits the setup and the viewer runs the exporter.

#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <memory>

class ExportFieldForm;
class GeneralExportSettingsForm;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedLayout;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class UiInfo;

class DataExportDialog final : public QWidget
{
    Q_OBJECT

public:
    DataExportDialog(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);
    ~DataExportDialog() override;

    // The whole export setup: "general", "fields" in list order and the version.
    [[nodiscard]] QVariant getSetup() const;
    // Replaces the general settings and every field; fields of other types are skipped.
    void applySetup(const QVariant &setup);

    // Both change setupFolder to the file's folder first. They return the message shown to the
    // user on failure, an empty text on success; a failed read leaves the setup as it was.
    QString saveSetupToFile(const QString &fileName);
    QString loadSetupFromFile(const QString &fileName);

    [[nodiscard]] QTreeWidget *treeWidget() const { return m_treeWidget; }
    [[nodiscard]] QLabel *titleLabel() const { return m_titleLabel; }
    [[nodiscard]] QWidget *currentPage() const;
    [[nodiscard]] GeneralExportSettingsForm *generalForm() const { return m_generalForm; }
    [[nodiscard]] QToolButton *upButton() const { return m_upButton; }
    [[nodiscard]] QPushButton *exportButton() const { return m_exportButton; }
    // What the setup lacks before it can export (hidden when nothing), and the last export's
    // outcome (hidden until one ended).
    [[nodiscard]] QLabel *problemLabel() const { return m_problemLabel; }
    [[nodiscard]] QLabel *resultLabel() const { return m_resultLabel; }

    // Shows what the last export wrote (or failed to), in the warning colour unless `ok`.
    void showExportResult(const QString &text, bool ok);

    // Where the setup file choosers open; the owner keeps it in the program settings.
    QString setupFolder;

signals:
    void requestExport(QVariant setup);
    void requestTsbFields();

public slots:
    void treeCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void addConcentrationsFields();
    void moveFieldUp();
    void moveFieldDown();
    void removeField();
    void saveSetup();
    void loadSetup();
    void resetSetup();
    // Emits requestExport, unless the setup lacks something (which the dialog shows).
    void runExport();
    void removeAllFields();
    void updateFieldItemText();
    // Shows what the setup lacks and lets Export be pressed only when nothing.
    void checkSetup();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    // The last export's outcome belongs to the setup it ran with: once the settings differ, it
    // goes.
    void dropStaleResult();

private:
    // Every editor below `root` (a line, box, list or number) calls dropStaleResult on a change.
    void watchEdits(QWidget *root);
    // The tree shows every text whole: its column fits the longest; before the dialog is shown
    // the tree widens up to half the dialog, once shown it takes room from the pages up to half
    // the dialog; beyond that it scrolls rather than cutting a name. A shown dialog never changes
    // its own width with the texts, so its buttons stay under the pointer. Without `share` the
    // splitter stays: the page the user works on does not move.
    void fitTreeToTexts(bool share = true);
    // Gives the tree its share of the splitter (once the dialog has its width).
    void shareSplitter();
    struct FieldEntry
    {
        std::shared_ptr<ExportFieldForm> form;
        std::shared_ptr<QTreeWidgetItem> item;
        QString title;
    };

    FieldEntry createConcentrationField();
    void appendField(FieldEntry entry);
    void moveField(int step);
    void renumberFields();
    // The current item's user data: -1 general, 1-based field position, 0 for "Fields".
    [[nodiscard]] int currentPosition() const;
    void showMessage(const QString &text);

    QSplitter *m_splitter = nullptr; // children of the dialog
    QTreeWidget *m_treeWidget = nullptr;
    QTreeWidgetItem *m_generalItem = nullptr; // owned by the tree
    QTreeWidgetItem *m_fieldsItem = nullptr;  // owned by the tree
    QLabel *m_titleLabel = nullptr;
    QToolButton *m_upButton = nullptr;
    QToolButton *m_downButton = nullptr;
    QToolButton *m_removeButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QLabel *m_problemLabel = nullptr;
    QLabel *m_resultLabel = nullptr;
    // The setup of the last export asked for.
    QVariant m_exportedSetup;
    QDialogButtonBox *m_buttonBox = nullptr;
    QStackedLayout *m_pages = nullptr;
    QScrollArea *m_pageScroll = nullptr;
    GeneralExportSettingsForm *m_generalForm = nullptr;
    QList<FieldEntry> m_fields;
    bool m_updating = false;
    // The tree width that shows every text whole, in pixels.
    int m_treeWanted = 0;
    std::shared_ptr<UiInfo> m_uiInfo;
};
