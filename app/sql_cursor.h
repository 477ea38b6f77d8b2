#pragma once

// The application-wide SQL-wait cursor shown while a database call runs. It is set and
// reset, never stacked: at most one override cursor is ever on Qt's stack, so one reset
// always brings back each control's own cursor.
namespace sqlcursor {

void setSqlWait();
void setDefault();
bool isSqlWait();

} // namespace sqlcursor
