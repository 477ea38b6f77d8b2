#pragma once

#include <QString>

class QLabel;
class QPlainTextEdit;

namespace db {
class Query;
}
namespace grid {
class DbGrid;
}

/// The "Query" page: the user's own text run on query2, either as a query whose rows the
/// grid shows or as a data change whose affected-row count the label shows. A failure of
/// the run is caught here and shown in a message box; nothing else is caught.
namespace datapages {

/// The controls the statement runner reads and writes.
struct QueryPage
{
    QPlainTextEdit *Memo1; // the text run: its selection, or all of it
    QLabel *Label8;        // the affected-row count
    db::Query *query2;     // shown by the grid of the page
    grid::DbGrid *DBGrid2; // its unposted row is written before the result goes
};

/// Reports a failure of query2's batch that shows after its open (a later statement of
/// the text, read when another statement needed the connection) as "Run SELECT" reports
/// its failures, once the code that asked is done; not when the session has ended since,
/// for the statement that found it lost has said so already.
void watchStatementBatch(db::Query *query2);

/// "Run SELECT": opens the text as a query. The text is the editor's selection when there
/// is one, else all of it; GO lines cut it into batches sent one after another, the last
/// one's result shown.
void runSelect(const QueryPage &page);

/// "Run UPDATE/INSERT/DELETE": executes the text (as runSelect() takes it) and shows the
/// affected-row count of its last batch.
void runUpdate(const QueryPage &page);

} // namespace datapages
