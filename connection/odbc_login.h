#pragma once

#include "connection/login.h"

#include <QString>

class QLabel;
class QLineEdit;
class QRadioButton;

/// The connection-string login of the "Ado" page: a template picked by its radio button,
/// its placeholders replaced by the page's fields, the string handed to the ODBC driver.
namespace connection {

/// The widgets of the "Ado" page. The placeholders are the captions of the labels beside
/// the fields, read at the moment of the click.
struct OdbcPage
{
    QRadioButton *rbAdoConn1, *rbAdoConn2, *rbAdoConn3;
    QLineEdit *edAdoConn1, *edAdoConn2, *edAdoConn3;
    QLineEdit *edAdoHost, *edAdoDb, *edAdoUsr, *edAdoPwd;
    QLabel *Label9, *Label13, *Label10, *Label11; // $SRV$, $DB$, $USR$, $PWD$
    QLabel *lbAdoError;
};

/// The template of the last checked radio button in the order 1, 2, 3; empty when none
/// is checked.
QString chosenTemplate(bool checked1, const QString &template1, bool checked2,
                       const QString &template2, bool checked3, const QString &template3);

/// Every occurrence of placeholder in text, left to right and not overlapping, matched
/// with case, replaced by value as it stands (no quoting, no escaping). An empty
/// placeholder replaces nothing.
QString replacePlaceholder(const QString &text, const QString &placeholder, const QString &value);

/// The "Connect" button of the "Ado" page.
void odbcLogin(const FormParts &parts, const OdbcPage &page);

} // namespace connection
