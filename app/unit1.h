#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class TForm1;
}
namespace db {
class Connection;
class Query;
} // namespace db
namespace grid {
class DataSource;
enum class LeaveReason;
} // namespace grid
namespace connection {
struct FormParts;
struct OdbcPage;
struct TdsPage;
} // namespace connection
namespace settings {
struct FormFields;
}
namespace datapages {
struct QueryPage;
}

class QCloseEvent;
class QShowEvent;

/// The main window. Every control lives in unit1.ui; the slots keep the names the handlers
/// have always had and hand the widgets they concern to the subsystem code.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    /// The settings file is the executable's path with ".ini" (or the user's configuration
    /// folder, see settings::settingsLocation).
    explicit TForm1(QWidget *parent = nullptr);
    /// Keeps the settings in preferredSettingsFile instead, after the same fall-back (for tests).
    explicit TForm1(const QString &preferredSettingsFile, QWidget *parent = nullptr);
    ~TForm1() override;

private slots:
    void FormCreate();
    void FormShow();
    void FormClose();
    void lstTableSelectionChange();
    void pgConnChange();
    void btnTdsConnClick();
    void btnAdoConnClick();
    void btnTblShowClick();
    void btnRunClick();
    void btnUpdateClick();
    void connAfterConnect();
    void connAfterDisconnect();
    void connLost(const QString &message);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QList<QWidget *> tabOrder() const;
    /// Leaves the rows both grids hold unposted (grid::DbGrid::leaveRow()) before their
    /// rows go; false when the user keeps one.
    bool settleEdits(grid::LeaveReason why) const;
    connection::FormParts formParts() const;
    connection::TdsPage tdsPage() const;
    settings::FormFields settingsFields() const;
    connection::OdbcPage odbcPage() const;
    datapages::QueryPage queryPage() const;

    std::unique_ptr<Ui::TForm1> ui;
    QString settingsFile;
    db::Connection *conn = nullptr;
    db::Query *query1 = nullptr;
    db::Query *query2 = nullptr;
    grid::DataSource *DataSource1 = nullptr; // links query1 to DBGrid1
    grid::DataSource *DataSource2 = nullptr; // links query2 to DBGrid2
};
