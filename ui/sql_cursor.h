#pragma once

// The application-wide SQL-wait cursor shown while a database call runs. It is set and
// reset, never stacked: at most one override cursor is ever on Qt's stack, so one reset
// always brings back each control's own cursor.
namespace sqlcursor {

void setSqlWait();
void setDefault();
bool isSqlWait();

/// The SQL-wait cursor for as long as it lives; the default cursor when it goes, on the
/// way out of an exception too, so the cursor is back before anything is shown.
class SqlWait
{
public:
    SqlWait() { setSqlWait(); }
    ~SqlWait() { setDefault(); }
    SqlWait(const SqlWait &) = delete;
    SqlWait &operator=(const SqlWait &) = delete;
};

} // namespace sqlcursor
