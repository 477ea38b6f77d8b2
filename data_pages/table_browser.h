#pragma once

#include <QString>

class QSpinBox;

namespace db {
class Query;
}
namespace grid {
class DbGrid;
}
namespace ui {
class TableList;
}

namespace datapages {

/// The controls the table browser reads and fills.
struct TablesPage
{
    ui::TableList *lstTable; // the table names; the selected one is shown
    QSpinBox *SpinEdit1;     // the row limit, 0 for all rows
    db::Query *query1;       // shown by the grid of the page
    grid::DbGrid *DBGrid1;   // its unposted row is written before the result goes
};

/// Reports what query1 fails at after its open (its pending rows read when the link
/// broke) in the error box, once the code that asked for the rows is done; not when the
/// session has ended since, for the statement that found it lost has said so already.
void watchTableRows(db::Query *query1);

/// The statement that shows a table: all its columns, at most `limit` rows when limit is
/// above 0. The name is a delimited identifier, so any name the catalog lists works.
QString tableStatement(const QString &table, int limit);

/// "Show": opens the selected table's rows in query1 (and with it the grid), its rows
/// editable. Does nothing without a selection. Catches nothing: a failure reaches the
/// application's error box with query1 closed and the default cursor back.
void showTable(const TablesPage &page);

} // namespace datapages
