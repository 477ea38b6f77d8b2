#pragma once

// What the GUI suites share: finding the window's parts by their object names, answering
// the message boxes a handler raises, and the window logged in to a test server.

#include "app/unit1.h"
#include "db/connection.h"
#include "db/query.h"
#include "grid/data_source.h"
#include "grid/db_grid.h"
#include "tests/common/test_server.h"
#include "ui/table_list.h"

#include <QAbstractButton>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

namespace probetest {

template <typename T = QWidget> T *part(const QWidget &form, const char *name)
{
    T *w = form.findChild<T *>(QString::fromLatin1(name));
    if (w == nullptr) {
        qFatal("no %s named %s on the form", T::staticMetaObject.className(), name);
    }
    return w;
}

template <typename T> T *component(const QWidget &form, const char *name)
{
    T *o = form.findChild<T *>(QString::fromLatin1(name));
    if (o == nullptr) {
        qFatal("no %s named %s in the form", T::staticMetaObject.className(), name);
    }
    return o;
}

// The table list (lstTable) as the user meets it: the names its view shows, the row the
// view holds current, what its selection holds. Everything but setTableNames goes through
// the view and its model as Qt hands them to any item view, not through the list's own
// accessors, so a check here sees what the window shows.
inline QListView *tableList(const QWidget &form)
{
    return part<QListView>(form, "lstTable");
}

/// Every name the list shows, top to bottom.
inline QStringList tableNames(const QWidget &form)
{
    const QAbstractItemModel *model = tableList(form)->model();
    QStringList names;
    for (int row = 0; row < model->rowCount(); ++row) {
        names << model->index(row, 0).data(Qt::DisplayRole).toString();
    }
    return names;
}

/// Puts these names into the list as a login fills it (nothing selected afterwards).
inline void setTableNames(const QWidget &form, const QStringList &names)
{
    part<ui::TableList>(form, "lstTable")->setNames(names);
}

/// Makes a row the current one as a click on it would, which selects it; -1 makes none
/// current.
inline void selectTableRow(const QWidget &form, int row)
{
    QListView *list = tableList(form);
    list->setCurrentIndex(list->model()->index(row, 0));
}

/// Selects the first row that shows exactly this name; false when no row does.
inline bool selectTable(const QWidget &form, const QString &name)
{
    const int row = int(tableNames(form).indexOf(name));
    if (row < 0) {
        return false;
    }
    selectTableRow(form, row);
    return true;
}

/// The current row, -1 when none is.
inline int currentTableRow(const QWidget &form)
{
    const QModelIndex current = tableList(form)->currentIndex();
    return current.isValid() ? current.row() : -1;
}

/// The names selected.
inline QStringList selectedTables(const QWidget &form)
{
    QStringList names;
    for (const QModelIndex &index : tableList(form)->selectionModel()->selectedIndexes()) {
        names << index.data(Qt::DisplayRole).toString();
    }
    return names;
}

inline void clearTableSelection(const QWidget &form)
{
    tableList(form)->clearSelection();
}

/// Where a row is drawn in the list's viewport.
inline QRect tableRowRect(const QWidget &form, int row)
{
    QListView *list = tableList(form);
    return list->visualRect(list->model()->index(row, 0));
}

// What a message box showed while it was open.
struct BoxSeen
{
    int shown = 0;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers every message box that opens while it lives, from a timer: the boxes run their
// own event loops, inside the handler whose exception or question raised them.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer)
    {
        start();
    }

    void setAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
    /// The text of every box answered so far.
    const QStringList &texts() const { return texts_; }

private:
    void start()
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

public:
    const BoxSeen &seen() const { return seen_; }

private:
    void poll()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            ++seen_.shown;
            seen_.title = box->windowTitle();
            seen_.text = box->text();
            seen_.buttons = box->standardButtons();
            seen_.icon = box->icon();
            texts_ << seen_.text;
            QAbstractButton *button = box->button(answer_);
            // Abort asks once more before it ends the program: the answer confirms it.
            if (button == nullptr && answer_ == QMessageBox::Abort) {
                button = box->button(QMessageBox::Yes);
            }
            if (button == nullptr) {
                button = box->button(QMessageBox::Ok);
            }
            // A question without the answer set (Yes/No, asked when nobody expected it)
            // gets the answer Esc gives.
            if (button == nullptr) {
                button = box->escapeButton();
            }
            if (button == nullptr) {
                box->reject();
                return;
            }
            button->click();
            return;
        }
    }

    QMessageBox::StandardButton answer_;
    BoxSeen seen_;
    QStringList texts_;
    QTimer timer_;
};

// The window, logged in to the test server through its own FreeTDS page (or, made with
// NotLoggedIn, shown and left for the test to log in its own way).
class Window
{
public:
    struct NotLoggedIn
    {
    };

    explicit Window(NotLoggedIn)
    {
        form.show();
        if (!QTest::qWaitForWindowActive(&form)) {
            qWarning("the window did not become active");
        }
    }

    explicit Window(const TestServer &server) : Window(NotLoggedIn{})
    {
        part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
        part<QLineEdit>(form, "edTdsHost")->setText(server.host());
        part<QLineEdit>(form, "edTdsPort")->setText(QString::number(server.port()));
        part<QLineEdit>(form, "edTdsDb")->setText(QStringLiteral("sample"));
        part<QLineEdit>(form, "edTdsUsr")->setText(server.user());
        part<QLineEdit>(form, "edTdsPwd")->setText(server.password());
        QTest::mouseClick(part(form, "btnTdsConn"), Qt::LeftButton);
        loginText = part<QLabel>(form, "lbTdsError")->text();
    }

    db::Connection *conn() const { return component<db::Connection>(form, "conn"); }
    db::Query *query1() const { return component<db::Query>(form, "query1"); }
    db::Query *query2() const { return component<db::Query>(form, "query2"); }
    grid::DataSource *source1() const { return component<grid::DataSource>(form, "DataSource1"); }
    grid::DataSource *source2() const { return component<grid::DataSource>(form, "DataSource2"); }
    grid::DbGrid *grid1() const { return part<grid::DbGrid>(form, "DBGrid1"); }
    grid::DbGrid *grid2() const { return part<grid::DbGrid>(form, "DBGrid2"); }

    /// Selects the table in the list, sets the limit and clicks "Show".
    bool show(const QString &table, int limit)
    {
        if (!selectTable(form, table)) {
            return false;
        }
        part<QSpinBox>(form, "SpinEdit1")->setValue(limit);
        QTest::mouseClick(part(form, "btnTblShow"), Qt::LeftButton);
        return true;
    }

    /// Puts the grid's cursor on a cell, with the keyboard focus in the grid.
    void goTo(grid::DbGrid *grid, int row, int column)
    {
        // A message box took the activation with it.
        if (!form.isActiveWindow()) {
            form.activateWindow();
            if (!QTest::qWaitForWindowActive(&form)) {
                qWarning("the window did not become active again");
            }
        }
        grid->setFocus(Qt::OtherFocusReason);
        grid->setCurrentIndex(grid->model()->index(row, column));
    }

    /// Opens the current cell's editor with F2 and puts text into it as a paste would.
    static QLineEdit *typeInto(grid::DbGrid *grid, const QString &text)
    {
        QTest::keyClick(grid, Qt::Key_F2);
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        if (editor == nullptr) {
            return nullptr;
        }
        editor->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(editor, Qt::Key_Backspace);
        } else {
            editor->insert(text);
        }
        return editor;
    }

    /// A key where the user's keys go: the open editor or the grid.
    static void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }

    TForm1 form;
    QString loginText;
    /// Answers whatever box the window raises, so that a box nobody expected fails the
    /// test instead of waiting for a user.
    BoxAnswerer boxes;
};

// A cell editor of the grid has the keyboard focus.
inline bool editing(const QWidget *grid)
{
    QWidget *focus = QApplication::focusWidget();
    return qobject_cast<QLineEdit *>(focus) != nullptr && grid->isAncestorOf(focus);
}

inline QString shown(const QAbstractItemModel *model, int row, int column)
{
    return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

} // namespace probetest
