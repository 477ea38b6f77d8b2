#include "data_pages/table_browser.h"

#include "db/cell_values.h"
#include "db/query.h"
#include "grid/db_grid.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"
#include "ui/table_list.h"

#include <QSpinBox>

namespace datapages {

QString tableStatement(const QString &table, int limit)
{
    const QString top = limit > 0 ? QStringLiteral("top %1 ").arg(limit) : QString();
    return QStringLiteral("select %1* from %2").arg(top, db::quoteIdentifier(table));
}

void showTable(const TablesPage &page)
{
    const std::optional<QString> selected = page.lstTable->selectedName();
    if (!selected) {
        return;
    }
    const QString table = *selected;
    if (!page.DBGrid1->leaveRow(grid::LeaveReason::Show)) {
        return;
    }
    if (page.query1->isOpen()) {
        page.query1->close();
    }
    page.query1->setSql(tableStatement(table, page.SpinEdit1->value()));
    // The rows are the table's own, whatever its name makes of the statement.
    page.query1->setUpdateTable(table);
    const sqlcursor::SqlWait wait;
    page.query1->open();
}

void watchTableRows(db::Query *query1)
{
    QObject::connect(
        query1, &db::Query::batchFailed, query1,
        [query1](const QString &message) {
            // The rows that stopped say so on their grid; a second box for the same lost
            // link would only repeat it.
            if (!query1->connectionClosed()) {
                ui::reportError(message);
            }
        },
        Qt::QueuedConnection);
}

} // namespace datapages
