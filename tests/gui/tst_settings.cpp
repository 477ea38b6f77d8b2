// The settings file through the real window: what a start reads into the login fields, what
// a close writes, the error box when the file cannot be read or replaced, and the user's
// configuration folder when the program's own folder takes no files. Every window here keeps
// its settings in a file of the test's own temporary folder.

#include "app/application.h"
#include "app/unit1.h"
#include "settings/form_settings.h"
#include "ui/error_report.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <utility>

#ifdef Q_OS_LINUX
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// runChild sets this variable in the child's environment; main checks it first, and any non-empty
// value runs runAbortChild with that value as its mode instead of the test suite.
const char *const childModeVar = "PROBE_TST_SETTINGS_CHILD";
// The settings file path for the child's window, passed through the environment because the child
// is started with no arguments.
const char *const childFileVar = "PROBE_TST_SETTINGS_FILE";

// The form's default for the first connection string; a first start shows it in edAdoConn1 and a
// close writes it back, placeholders as they stand.
const QString adoTemplate1 = QStringLiteral(
    "Provider=MSOLEDBSQL.1;Data Source=$SRV$;Initial Catalog=$DB$;User ID=$USR$;PWD=$PWD$;");

// What a first close writes when no field was touched.
const QByteArray defaultFile = "[ado]\r\n"
                               "Host=\r\n"
                               "Database=\r\n"
                               "User=\r\n"
                               "ConnectionString1=" +
                               adoTemplate1.toUtf8() +
                               "\r\n"
                               "ConnectionString2=Dsn=kirpo\r\n"
                               "ConnectionString3=\r\n"
                               "Selection=1\r\n"
                               "\r\n"
                               "[Tds]\r\n"
                               "Host=\r\n"
                               "Port=1433\r\n"
                               "Database=\r\n"
                               "User=\r\n"
                               "ConnectionString=libsybdb.so.5\r\n";

// Finds a child widget by object name and type; findChild also filters by type, so a QRadioButton
// asked for under a line edit's name counts as missing. A miss ends the whole run with qFatal, so
// callers never receive null.
template <typename T = QWidget> T *part(const QWidget &form, const char *name)
{
    T *w = form.findChild<T *>(QString::fromLatin1(name));
    if (w == nullptr) {
        qFatal("no %s named %s on the form", T::staticMetaObject.className(), name);
    }
    return w;
}

// Converts the field name to Latin-1 for part; every field name used here is plain ASCII.
QLineEdit *field(const QWidget &form, const QString &name)
{
    return part<QLineEdit>(form, name.toLatin1().constData());
}

// Returns the marker "<unreadable>" when the file cannot be opened, so a comparison with expected
// content fails and shows that marker, and a missing file never passes as empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<unreadable>";
    }
    return file.readAll();
}

// The file's permission bits as the system holds them.
int modeOf(const QString &path)
{
    // stat rather than QFileInfo so the exact octal mode can be compared with 0600 or 0640;
    // masking with 07777 drops the file-type bits and keeps the permission bits. A failed stat
    // returns -1, which equals no expected mode.
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    return int(info.st_mode & 07777);
}

// True only when the open succeeds and every byte is written; WriteOnly truncates an existing file
// first.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Root passes every permission check through two capabilities. A test of a file or folder
// its user may not touch drops them from the effective set while it lives; they stay
// permitted, so they come back afterwards.
class PermissionsApply
{
public:
    // Construction drops the two capabilities from the effective set, so the file and folder modes
    // set by the test bind even for root.
    PermissionsApply() { setOverride(false); }
    // Destruction puts back only those that are still permitted.
    ~PermissionsApply() { setOverride(true); }
    // Not copyable, so the restore in the destructor runs once per drop.
    PermissionsApply(const PermissionsApply &) = delete;
    PermissionsApply &operator=(const PermissionsApply &) = delete;

private:
    // Reads the thread's capability sets, changes the two bits in the effective set and writes
    // them back. Turning on ORs in only bits that are also permitted, so nothing is gained that
    // was not held. A failed capget changes nothing, and the capset result is ignored, which is
    // why permissionsAreChecked tests the outcome.
    static void setOverride(bool on)
    {
#ifdef Q_OS_LINUX
        // Version 3 of the header uses _LINUX_CAPABILITY_U32S_3 words of data; pid 0 addresses the
        // calling thread, so the change holds for that thread only.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return;
        }
        // cap / 32 picks the word and cap % 32 the bit; CAP_DAC_OVERRIDE is 1 and
        // CAP_DAC_READ_SEARCH is 2, so both land in data[0], as bits 0x2 and 0x4.
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            const quint32 bit = 1u << (cap % 32);
            auto &word = data[cap / 32];
            word.effective =
                on ? (word.effective | (word.permitted & bit)) : (word.effective & ~bit);
        }
        syscall(SYS_capset, &header, data);
#else
        // Elsewhere nothing is dropped, and permissionsAreChecked then reports whether modes bind
        // on their own.
        Q_UNUSED(on);
#endif
    }
};

// Whether a file without read permission really cannot be read here (it can when the
// capabilities could not be dropped).
bool permissionsAreChecked(const QString &folder)
{
    // Writes a hidden probe file in the given folder, clears all its permission bits, then tries
    // to read it with the capabilities dropped; a refused open means the tests' modes really bind.
    // Callers that have already made the test folder read-only pass configHome_ instead, which
    // still takes files.
    const QString path = folder + QStringLiteral("/.permission-check");
    // A probe that cannot be written or stripped of its permissions counts as not checked, and the
    // caller skips.
    if (!writeBytes(path, "x") || !QFile::setPermissions(path, {})) {
        return false;
    }
    // The drop lasts only for the open, so the removal below runs with the thread's normal rights.
    bool refused = false;
    {
        PermissionsApply apply;
        QFile file(path);
        refused = !file.open(QIODevice::ReadOnly);
    }
    // Removal needs write permission on the folder, not on the file, so the mode-000 probe goes
    // too.
    QFile::remove(path);
    return refused;
}

// r-x for owner, group and others: entries can be listed and existing files opened, but nothing
// can be created, renamed or removed in the folder.
const QFile::Permissions readOnlyFolder = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
// Adds owner write back; used to reopen a folder before listing it and in cleanup so QTemporaryDir
// can delete it.
const QFile::Permissions openFolder = readOnlyFolder | QFile::WriteOwner;

// Returns the first visible top-level QMessageBox, or null; a box shown by the code under test is
// its own top-level window.
QMessageBox *visibleBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// Answers the next error box with the given button and keeps its text. Runs from a timer,
// so it works inside the box's own event loop, even while the window is being created.
class BoxAnswerer : public QObject
{
public:
    // Polls every 10 ms; the timer keeps firing inside nested event loops, such as the one a modal
    // box runs while a TForm1 constructor or close is still on the stack.
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer)
    {
        timer_.setInterval(10);
        // Each tick does nothing until a box is visible, then answers it at most once, except for
        // the Abort confirmation below.
        connect(&timer_, &QTimer::timeout, this, [this] {
            QMessageBox *box = visibleBox();
            if (box == nullptr) {
                return;
            }
            // Abort asks once more before it ends the program: Abort's answer confirms it.
            if (shown && answer_ == QMessageBox::Abort && box->button(QMessageBox::Yes)) {
                timer_.stop();
                box->button(QMessageBox::Yes)->click();
                return;
            }
            // Any other box after the first one is left for the code under test.
            if (shown) {
                return;
            }
            // Any answer other than Abort stops the timer, so only the first box is answered;
            // Abort keeps polling for its confirmation.
            if (answer_ != QMessageBox::Abort) {
                timer_.stop();
            }
            // Title and text are kept before the click, while the box still shows them; the test
            // reads them once the code under test returns.
            shown = true;
            title = box->windowTitle();
            text = box->text();
            box->button(answer_)->click();
        });
        timer_.start();
    }

    // Public fields: the test reads them after the box is gone, in the same thread.
    bool shown = false;
    QString title;
    QString text;

private:
    // The button clicked on the first box.
    QMessageBox::StandardButton answer_;
    // A member of the object, so answering ends when the BoxAnswerer goes out of scope.
    QTimer timer_;
};

// --- child process modes ---------------------------------------------------------------

// A window on the file the parent names, in a process of its own so that Abort can end it.
// "open": the file cannot be read; "close": its folder takes no files. Abort is the answer.
int runAbortChild(const QString &mode)
{
    // The path named by the parent in childFileVar.
    const QString path = qEnvironmentVariable(childFileVar);
    // Capabilities are dropped for the child's whole life, so the modes the parent set bind here
    // too.
    PermissionsApply apply;
    // Created before the form, because in mode "open" the box appears inside the TForm1
    // constructor.
    BoxAnswerer answerer(QMessageBox::Abort);
    // Constructing the window reads the file; in mode "open" the path is a folder, which cannot be
    // read as a file.
    TForm1 form(path);
    // The parent expects EXIT_FAILURE, so returning 3 here makes the test fail.
    if (mode == QLatin1String("open")) {
        // Reached only when Abort did not end the program.
        return 3;
    }
    // Mode "close": a changed field gives the close something to write into a folder that takes no
    // files.
    form.show();
    part<QLineEdit>(form, "edTdsHost")->setText(QStringLiteral("changed"));
    // The close is queued so that it runs inside exec's event loop, where the error box and the
    // answerer's timer can run.
    QTimer::singleShot(0, &form, &QWidget::close);
    QApplication::exec();
    // Reached only if exec returns normally, which again fails the parent's check for
    // EXIT_FAILURE.
    return 4;
}

// The defaults, exit code -1 and CrashExit, are what a timed-out child reports, and they fail both
// comparisons in abortEndsProgram.
struct ChildResult
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
};

// Reruns this same test executable with the child variables set and no arguments, on the offscreen
// platform so no display is needed; the child's output is forwarded to the test's own output.
ChildResult runChild(const QString &mode, const QString &file)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(childModeVar), mode);
    env.insert(QString::fromLatin1(childFileVar), file);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    ChildResult result;
    // A child still running after 30 s is killed and reaped, and the default result is returned.
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
        return result;
    }
    result.exitCode = child.exitCode();
    result.status = child.exitStatus();
    return result;
}

} // namespace

// Each test gets a fresh temporary folder in init and keeps probe.ini there, while one
// configuration home, set as XDG_CONFIG_HOME for the whole run, receives fallback files and is
// emptied after every test.
class TstSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartShowsDefaultsAndWritesTwelveKeys();
    void startReadsFields_data();
    void startReadsFields();
    void selectionWrittenOnClose_data();
    void selectionWrittenOnClose();
    void typedFieldsSurviveRestartPasswordsDoNot();
    void closeKeepsOrderCommentsAndOtherKeys();

    void unreadableFileAtStart_data();
    void unreadableFileAtStart();
    void readOnlyFolderAtClose_data();
    void readOnlyFolderAtClose();
    void newFileIsTheOwnersAlone();
    void longValuesSurviveARestart();
    void oddFilesAreRefusedAndKept_data();
    void oddFilesAreRefusedAndKept();
    void abortEndsProgram_data();
    void abortEndsProgram();

    void settingsPath_data();
    void settingsPath();
    void fileLocation_data();
    void fileLocation();
    void fallBackFolderThroughTheWindow();

private:
    // Changes with every test, since init makes a new folder each time.
    QString path() const { return dir_->filePath(QStringLiteral("probe.ini")); }

    // Lives for the whole run; cleanup empties and recreates it rather than replacing it, so the
    // environment variable keeps pointing at a real folder.
    QTemporaryDir configHome_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TstSettings::initTestCase()
{
    // The user's configuration folder of every window here, children included.
    QVERIFY(configHome_.isValid());
    // Set before any QStandardPaths lookup; child processes inherit it through systemEnvironment
    // in runChild.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome_.path()));
    // Confirms that Qt resolves the application's configuration folder inside the temporary home,
    // so no test touches the user's real settings.
    QVERIFY(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                .startsWith(configHome_.path()));
}

void TstSettings::init()
{
    // A new folder each time, so every test starts with no probe.ini.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TstSettings::cleanup()
{
    // A failed test may leave its folder read-only; the temporary folder must still go.
    QFile::setPermissions(dir_->path(), openFolder);
    // Deleting the QTemporaryDir removes the folder and everything in it.
    dir_.reset();
    // Removes a file the fallback test wrote, so it cannot be read by the next test's window; the
    // folder is then recreated empty.
    QDir(configHome_.path()).removeRecursively();
    QDir().mkpath(configHome_.path());
}

void TstSettings::firstStartShowsDefaultsAndWritesTwelveKeys()
{
    // No file exists at this path yet, so the form shows its built-in defaults.
    TForm1 form(path());
    form.show();
    QCOMPARE(field(form, "edAdoHost")->text(), QString());
    QCOMPARE(field(form, "edAdoConn1")->text(), adoTemplate1);
    QCOMPARE(field(form, "edAdoConn2")->text(), QStringLiteral("Dsn=kirpo"));
    QCOMPARE(field(form, "edAdoConn3")->text(), QString());
    QVERIFY(part<QRadioButton>(form, "rbAdoConn1")->isChecked());
    QCOMPARE(field(form, "edTdsPort")->text(), QStringLiteral("1433"));
    QCOMPARE(field(form, "edTdsLib")->text(), QStringLiteral("libsybdb.so.5"));
    QVERIFY(!QFile::exists(path())); // starting writes nothing

    // close() returns true when the window accepted the close, which here includes writing the
    // file.
    QVERIFY(form.close());
    QCOMPARE(fileBytes(path()), defaultFile);
    // Only the file: no temporary file is left beside it.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("probe.ini")});
}

// Each row is a file's bytes and the fields it should set; the test compares every named field to
// the row and every other field to a window started without a file.
void TstSettings::startReadsFields_data()
{
    QTest::addColumn<QByteArray>("file");
    // objectName=text for line edits, objectName=1 or 0 for the radio buttons; fields not
    // named must show their form defaults.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("all twelve keys")
        << QByteArray("[ado]\r\nHost=ah\r\nDatabase=ad\r\nUser=au\r\nConnectionString1=c1\r\n"
                      "ConnectionString2=c2\r\nConnectionString3=c3\r\nSelection=3\r\n\r\n"
                      "[Tds]\r\nHost=th\r\nPort=14330\r\nDatabase=td\r\nUser=tu\r\n"
                      "ConnectionString=/opt/lib/libsybdb.so\r\n")
        << QStringList{"edAdoHost=ah",    "edAdoDb=ad",
                       "edAdoUsr=au",     "edAdoConn1=c1",
                       "edAdoConn2=c2",   "edAdoConn3=c3",
                       "rbAdoConn1=0",    "rbAdoConn2=0",
                       "rbAdoConn3=1",    "edTdsHost=th",
                       "edTdsPort=14330", "edTdsDb=td",
                       "edTdsUsr=tu",     "edTdsLib=/opt/lib/libsybdb.so"};
    QTest::newRow("keys present but empty empty their fields")
        << QByteArray("[ado]\r\nConnectionString1=\r\nConnectionString2=\r\n"
                      "[Tds]\r\nPort=\r\nConnectionString=\r\n")
        << QStringList{"edAdoConn1=", "edAdoConn2=", "edTdsPort=", "edTdsLib="};
    QTest::newRow("Selection 2") << QByteArray("[ado]\r\nSelection=2\r\n")
                                 << QStringList{"rbAdoConn1=0", "rbAdoConn2=1", "rbAdoConn3=0"};
    // A number outside 1 to 3 leaves all three radio buttons unchecked.
    QTest::newRow("Selection 5 checks none")
        << QByteArray("[ado]\r\nSelection=5\r\n")
        << QStringList{"rbAdoConn1=0", "rbAdoConn2=0", "rbAdoConn3=0"};
    QTest::newRow("Selection 0 checks none")
        << QByteArray("[ado]\r\nSelection=0\r\n")
        << QStringList{"rbAdoConn1=0", "rbAdoConn2=0", "rbAdoConn3=0"};
    // Text that is not a number, and an empty value, fall back to the first button.
    QTest::newRow("Selection x reads as 1")
        << QByteArray("[ado]\r\nSelection=x\r\n")
        << QStringList{"rbAdoConn1=1", "rbAdoConn2=0", "rbAdoConn3=0"};
    QTest::newRow("Selection empty reads as 1")
        << QByteArray("[ado]\r\nSelection=\r\n")
        << QStringList{"rbAdoConn1=1", "rbAdoConn2=0", "rbAdoConn3=0"};
    QTest::newRow("blanks trimmed") << QByteArray("[Tds]\r\n  Host  =  srv  \r\nUser=\t u \t\r\n")
                                    << QStringList{"edTdsHost=srv", "edTdsUsr=u"};
    // Matching quotes go, but the blanks inside them stay: " srv " reads as " srv ".
    QTest::newRow("quotes removed") << QByteArray("[ado]\r\nHost=\" srv \"\r\nUser='u'\r\n")
                                    << QStringList{"edAdoHost= srv ", "edAdoUsr=u"};
    QTest::newRow("names in other case")
        << QByteArray("[ADO]\r\nhost=h\r\n[tds]\r\nCONNECTIONSTRING=lib\r\n")
        << QStringList{"edAdoHost=h", "edTdsLib=lib"};
    QTest::newRow("password keys are never read")
        << QByteArray("[ado]\r\nPassword=secret\r\nPWD=secret\r\n"
                      "[Tds]\r\nPassword=secret\r\nPwd=secret\r\n")
        << QStringList{"edAdoPwd=", "edTdsPwd="};
    QTest::newRow("the library only under ConnectionString")
        << QByteArray("[Tds]\r\nDLL=x.so\r\nLib=y.so\r\nLibraryLocation=z.so\r\n")
        << QStringList{"edTdsLib=libsybdb.so.5"};
    // A UTF-8 byte-order mark before the first section is skipped and the value is decoded as
    // UTF-8.
    QTest::newRow("file written on Windows")
        << QByteArray(
               "\xEF\xBB\xBF[ado]\r\nUser=J\xC3\xB6rg\r\n[Tds]\r\nConnectionString=sybdb.dll\r\n")
        << QStringList{QStringLiteral("edAdoUsr=Jörg"), "edTdsLib=sybdb.dll"};
    QTest::newRow("LF line ends, no last one")
        << QByteArray("[Tds]\nHost=h\nPort=1") << QStringList{"edTdsHost=h", "edTdsPort=1"};
}

void TstSettings::startReadsFields()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    QVERIFY(writeBytes(path(), file));

    // Its file does not exist, so its fields hold the form defaults; for example, the "Selection
    // 2" row names no edTdsPort, so that field must show the same "1433" as this window.
    TForm1 defaults(dir_->filePath(QStringLiteral("none.ini")));
    TForm1 form(path());
    const QStringList fields = {"edAdoHost",  "edAdoDb",    "edAdoUsr",  "edAdoPwd",  "edAdoConn1",
                                "edAdoConn2", "edAdoConn3", "edTdsHost", "edTdsPort", "edTdsDb",
                                "edTdsUsr",   "edTdsPwd",   "edTdsLib"};
    for (const QString &name : fields) {
        // The trailing '=' in the pattern keeps a name from matching a longer name that begins
        // with it; value(0) is empty when the row names no such field.
        const QString line = expected.filter(QRegularExpression(u'^' + name + u'=')).value(0);
        // mid drops the name and the '=': "edTdsPort=14330" gives "14330", and "edAdoConn1=" gives
        // an empty expectation.
        const QString want =
            line.isEmpty() ? field(defaults, name)->text() : line.mid(name.size() + 1);
        QVERIFY2(field(form, name)->text() == want,
                 qPrintable(name + QStringLiteral(": ") + field(form, name)->text()));
    }
    for (const char *name : {"rbAdoConn1", "rbAdoConn2", "rbAdoConn3"}) {
        const QString key = QString::fromLatin1(name);
        const QString line = expected.filter(QRegularExpression(u'^' + key + u'=')).value(0);
        // An entry ending in '1' means the button must be checked, one ending in '0' that it must
        // not be.
        const bool want =
            line.isEmpty() ? part<QRadioButton>(defaults, name)->isChecked() : line.endsWith(u'1');
        QVERIFY2(part<QRadioButton>(form, name)->isChecked() == want, name);
    }
}

void TstSettings::selectionWrittenOnClose_data()
{
    QTest::addColumn<QString>("inFile");
    QTest::addColumn<QString>("clicked"); // the radio button the user clicks, if any
    QTest::addColumn<QString>("written");

    // With no button checked at start, the close still writes Selection=1.
    QTest::newRow("5 is written as 1") << "5"
                                       << ""
                                       << "1";
    QTest::newRow("x is written as 1") << "x"
                                       << ""
                                       << "1";
    QTest::newRow("2 stays") << "2"
                             << ""
                             << "2";
    QTest::newRow("3 stays") << "3"
                             << ""
                             << "3";
    // A click after a start with nothing checked wins over the fallback: 2 is written.
    QTest::newRow("none checked, then the user checks 2") << "5"
                                                          << "rbAdoConn2"
                                                          << "2";
    QTest::newRow("the user checks 3") << "1"
                                       << "rbAdoConn3"
                                       << "3";
    QTest::newRow("the user checks 1") << "2"
                                       << "rbAdoConn1"
                                       << "1";
}

void TstSettings::selectionWrittenOnClose()
{
    QFETCH(QString, inFile);
    QFETCH(QString, clicked);
    QFETCH(QString, written);
    // The file holds only Selection, so every other key has to be added by the close.
    QVERIFY(writeBytes(path(), "[ado]\r\nSelection=" + inFile.toUtf8() + "\r\n"));
    TForm1 form(path());
    form.show();
    // Waits until the window is exposed, so the synthetic click reaches a widget that is on
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (!clicked.isEmpty()) {
        auto *button = part<QRadioButton>(form, clicked.toLatin1().constData());
        // Clicked 5 pixels in and halfway down, a point inside the button whatever its label's
        // width.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
        QVERIFY(button->isChecked());
    }
    QVERIFY(form.close());
    // Selection keeps its place as the section's first line, and the missing keys follow it, Host
    // first.
    QVERIFY2(fileBytes(path()).startsWith("[ado]\r\nSelection=" + written.toUtf8() + "\r\nHost="),
             fileBytes(path()).constData());
}

void TstSettings::typedFieldsSurviveRestartPasswordsDoNot()
{
    // Covers an empty value (edAdoConn2 cleared over its default), non-ASCII text, blanks around
    // text and a template holding placeholders.
    const QList<std::pair<const char *, QString>> typed = {
        {"edAdoHost", QStringLiteral("ado-host")},
        {"edAdoDb", QStringLiteral("Datenbank Ä")},
        {"edAdoUsr", QStringLiteral("  padded  ")},
        {"edAdoConn1", QStringLiteral("Driver={FreeTDS};Server=$SRV$;PWD=$PWD$;")},
        {"edAdoConn2", QString()},
        {"edAdoConn3", QStringLiteral("Dsn=other")},
        {"edTdsHost", QStringLiteral("127.0.0.1")},
        {"edTdsPort", QStringLiteral("14330")},
        {"edTdsDb", QStringLiteral("sample")},
        {"edTdsUsr", QStringLiteral("probe")},
        {"edTdsLib", QStringLiteral("/usr/lib/x86_64-linux-gnu/libsybdb.so.5")},
    };
    // Typed into both password fields below and then searched for in the written file.
    const QString secret = QStringLiteral("Secret-Pa55");
    {
        TForm1 form(path());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Each field is cleared with selectAll and del, then typed into key by key as a user
        // would; an empty entry is left cleared.
        for (const auto &[name, text] : typed) {
            auto *edit = part<QLineEdit>(form, name);
            edit->selectAll();
            edit->del();
            if (!text.isEmpty()) {
                QTest::keyClicks(edit, text);
            }
        }
        QTest::keyClicks(part<QLineEdit>(form, "edAdoPwd"), secret);
        QTest::keyClicks(part<QLineEdit>(form, "edTdsPwd"), secret);
        // A button other than the default, so reading it back proves Selection was written.
        part<QRadioButton>(form, "rbAdoConn2")->click();
        QVERIFY(form.close());
    }
    const QByteArray written = fileBytes(path());
    // Neither the typed password nor any key named password may reach the file.
    QVERIFY2(!written.contains(secret.toUtf8()), written.constData());
    QVERIFY2(!written.toLower().contains("password"), written.constData());

    TForm1 again(path());
    again.show();
    for (const auto &[name, text] : typed) {
        // Blanks around a field's text do not survive.
        QCOMPARE(part<QLineEdit>(again, name)->text(), text.trimmed());
    }
    // The written Selection restores the second button and unchecks the first.
    QVERIFY(part<QRadioButton>(again, "rbAdoConn2")->isChecked());
    QVERIFY(!part<QRadioButton>(again, "rbAdoConn1")->isChecked());
    // Password fields start empty after a restart.
    QCOMPARE(part<QLineEdit>(again, "edAdoPwd")->text(), QString());
    QCOMPARE(part<QLineEdit>(again, "edTdsPwd")->text(), QString());
}

void TstSettings::closeKeepsOrderCommentsAndOtherKeys()
{
    // The file mixes comments, a key in another case with blanks and quotes, a foreign section and
    // a section order the program would not choose.
    QVERIFY(writeBytes(path(), "; kept by hand\r\n"
                               "[Tds]\r\n"
                               "User=sa\r\n"
                               "; the server\r\n"
                               "HOST = \"db1\"\r\n"
                               "\r\n"
                               "[Other]\r\n"
                               "Keep = me\r\n"
                               "\r\n"
                               "[ado]\r\n"
                               "Selection=2\r\n"));
    TForm1 form(path());
    // The quoted value with blanks around the key reads as plain db1.
    QCOMPARE(field(form, "edTdsHost")->text(), QStringLiteral("db1"));
    QVERIFY(form.close());
    // Keys that exist are rewritten where they stand, keeping the case of their name, and HOST =
    // "db1" becomes HOST=db1. Missing keys are appended at the end of their own section, before
    // its blank line. Comments, the foreign section and the section order stay, and no password
    // key is added.
    QCOMPARE(fileBytes(path()), QByteArray("; kept by hand\r\n"
                                           "[Tds]\r\n"
                                           "User=sa\r\n"
                                           "; the server\r\n"
                                           "HOST=db1\r\n"
                                           "Port=1433\r\n"
                                           "Database=\r\n"
                                           "ConnectionString=libsybdb.so.5\r\n"
                                           "\r\n"
                                           "[Other]\r\n"
                                           "Keep = me\r\n"
                                           "\r\n"
                                           "[ado]\r\n"
                                           "Selection=2\r\n"
                                           "Host=\r\n"
                                           "Database=\r\n"
                                           "User=\r\n"
                                           "ConnectionString1=" +
                                           adoTemplate1.toUtf8() +
                                           "\r\n"
                                           "ConnectionString2=Dsn=kirpo\r\n"
                                           "ConnectionString3=\r\n"));
}

void TstSettings::unreadableFileAtStart_data()
{
    // Two ways for the open to fail: a file its owner may not read, and a folder in the file's
    // place.
    QTest::addColumn<bool>("isFolder");
    QTest::newRow("no read permission") << false;
    QTest::newRow("a folder of that name") << true;
}

void TstSettings::unreadableFileAtStart()
{
    QFETCH(bool, isFolder);
    if (isFolder) {
        // A folder at the settings path makes the read fail for any user.
        QVERIFY(QDir().mkdir(path()));
    } else {
        QVERIFY(writeBytes(path(), "[Tds]\r\nHost=from-file\r\nPort=1\r\n"));
        // Mode 000: the read can only succeed through a capability, which PermissionsApply drops
        // below.
        QVERIFY(QFile::setPermissions(path(), {}));
        // When the bits do not bind, such as for root whose capabilities cannot be dropped, the
        // test is skipped rather than passed.
        if (!permissionsAreChecked(dir_->path())) {
            QSKIP("file permissions do not bind this user");
        }
    }

    // Set up before the window, since the box is shown while TForm1 is being constructed.
    BoxAnswerer answerer(QMessageBox::Ok);
    std::unique_ptr<TForm1> form;
    {
        // The drop covers only the constructor's read; the checks after it need no file access.
        PermissionsApply apply;
        form = std::make_unique<TForm1>(path());
    }
    // The box appeared, and its wording names the path, the reason, and both choices.
    QVERIFY(answerer.shown);
    QCOMPARE(answerer.title, ui::applicationTitle());
    const QString prefix = QStringLiteral("Unable to open file \"%1\": ").arg(path());
    QVERIFY2(answerer.text.startsWith(prefix), qPrintable(answerer.text));
    QVERIFY2(answerer.text.endsWith(
                 QStringLiteral(".\r\n\r\nPress OK to ignore and risk data corruption.\r\n"
                                "Press Abort to kill the program.")),
             qPrintable(answerer.text));
    // Only the permission case has a known system reason; a folder's error text is not checked.
    if (!isFolder) {
        QVERIFY2(answerer.text.contains(QStringLiteral("Permission denied")),
                 qPrintable(answerer.text));
    }

    // The window opens with its defaults.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // With the file refused, the window starts from its defaults, not from the Host=from-file on
    // disk.
    QCOMPARE(field(*form, "edTdsHost")->text(), QString());
    QCOMPARE(field(*form, "edTdsPort")->text(), QStringLiteral("1433"));
    QVERIFY(part<QRadioButton>(*form, "rbAdoConn1")->isChecked());
}

void TstSettings::readOnlyFolderAtClose_data()
{
    QTest::addColumn<bool>("fileWritable");
    // An installed program's folder takes no temporary file, but the file in it may be
    // writable: it is rewritten in place (regression: every close failed there).
    QTest::newRow("the file writable") << true;
    QTest::newRow("the file read-only too") << false;
}

void TstSettings::readOnlyFolderAtClose()
{
    QFETCH(bool, fileWritable);
    // A comment line and a key, to check both kept and rewritten content after the close.
    const QByteArray old = "; mine\r\n[Tds]\r\nHost=old\r\n";
    QVERIFY(writeBytes(path(), old));
    // 0640, the mode checked again after the in-place rewrite.
    const QFile::Permissions fileMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    // A read-only file is 0400: with the folder read-only as well, no way of writing remains.
    QVERIFY(QFile::setPermissions(path(), fileWritable ? fileMode : QFile::ReadOwner));
    TForm1 form(path());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    field(form, "edTdsHost")->setText(QStringLiteral("new"));
    // The folder is made read-only after the window has read the file, so only the close meets it.
    QVERIFY(QFile::setPermissions(dir_->path(), readOnlyFolder));
    // configHome_ is probed because the test folder no longer takes the probe file.
    if (!permissionsAreChecked(configHome_.path())) {
        QSKIP("file permissions do not bind this user");
    }

    if (fileWritable) {
        {
            // Inside this scope any error box is answered and recorded, and none is expected.
            PermissionsApply apply;
            BoxAnswerer answerer(QMessageBox::Ok);
            QVERIFY(form.close());
            QVERIFY2(!answerer.shown, qPrintable(answerer.text));
        }
        // The comment is kept, Host is changed in place, and the missing Port follows it.
        QVERIFY(fileBytes(path()).startsWith("; mine\r\n[Tds]\r\nHost=new\r\nPort=1433\r\n"));
        // Its mode is the one it had, and nothing was left beside it.
        QCOMPARE(modeOf(path()), 0640);
        // Write permission is restored before listing, so cleanup can delete the folder whatever
        // happens after.
        QVERIFY(QFile::setPermissions(dir_->path(), openFolder));
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("probe.ini")});
        // The read-only file case follows, with a refused close.
        return;
    }

    {
        PermissionsApply apply;
        BoxAnswerer answerer(QMessageBox::Ok);
        // A close refused by a write error returns false, so the window stays open.
        QVERIFY(!form.close());
        QVERIFY(answerer.shown);
        const QString prefix = QStringLiteral("Unable to create file \"%1\": ").arg(path());
        QVERIFY2(answerer.text.startsWith(prefix), qPrintable(answerer.text));
        // The close box offers the same Abort choice as the start box.
        QVERIFY2(answerer.text.contains(QStringLiteral("Press Abort to kill the program.")),
                 qPrintable(answerer.text));
    }
    // The window stays; the old file is as it was, and nothing else was left beside it.
    QVERIFY(form.isVisible());
    // The refused close changed nothing on disk and left no temporary file.
    QCOMPARE(fileBytes(path()), old);
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("probe.ini")});

    // A further close tries again.
    QVERIFY(QFile::setPermissions(dir_->path(), openFolder));
    // With folder and file writable again, the same window's next close has to succeed.
    QVERIFY(QFile::setPermissions(path(), fileMode));
    // No capability is dropped here, since the write is now allowed by the modes themselves.
    QVERIFY(form.close());
    QVERIFY(!form.isVisible());
    QVERIFY(fileBytes(path()).startsWith("; mine\r\n[Tds]\r\nHost=new\r\nPort=1433\r\n"));
}

void TstSettings::newFileIsTheOwnersAlone()
{
    // Templates often hold a literal password: a file the program makes is not for others.
    QVERIFY(!QFile::exists(path()));
    {
        TForm1 form(path());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        field(form, "edAdoConn3")->setText(QStringLiteral("Driver=FreeTDS;PWD=literal;"));
        QVERIFY(form.close());
    }
    // 0600: only the owner may read or write a file the program creates.
    QCOMPARE(modeOf(path()), 0600);
}

void TstSettings::longValuesSurviveARestart()
{
    // A line edit holds 32,767 characters unless told otherwise: a longer template was cut
    // on reading and written back cut.
    const QString longTemplate =
        QStringLiteral("Driver=FreeTDS;Server=h;APP=") + QString(40000, u'x') + u';';
    // The template is longer than a line edit's default limit of 32,767 characters.
    QVERIFY(writeBytes(path(), "[ado]\r\nConnectionString3=" + longTemplate.toUtf8() + "\r\n"));
    {
        TForm1 form(path());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The whole template reaches the field on reading.
        QCOMPARE(field(form, "edAdoConn3")->text(), longTemplate);
        QVERIFY(form.close());
    }
    // The close writes it back whole.
    QVERIFY(fileBytes(path()).contains("ConnectionString3=" + longTemplate.toUtf8() + "\r\n"));
}

void TstSettings::oddFilesAreRefusedAndKept_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("larger than 1 MiB") << "large";
}

void TstSettings::oddFilesAreRefusedAndKept()
{
    QFETCH(QString, kind);
    // Stays empty for the FIFO row; only the large row fills it for the comparison below.
    QByteArray large;
    if (kind == QLatin1String("fifo")) {
        // Opening a FIFO for reading waits for a writer: the window never appeared.
        QVERIFY(::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0);
    } else {
        // About 2 MiB, mostly a comment line, so the size alone is what the program refuses.
        large = "[Tds]\r\nHost=big\r\n; " + QByteArray(2 * 1024 * 1024, 'x') + "\r\n";
        QVERIFY(writeBytes(path(), large));
    }

    std::unique_ptr<TForm1> form;
    {
        BoxAnswerer answerer(QMessageBox::Ok);
        // The refusal appears as the start's error box, and the window is built afterwards.
        form = std::make_unique<TForm1>(path());
        QVERIFY(answerer.shown);
        const QString prefix = QStringLiteral("Unable to open file \"%1\": ").arg(path());
        QVERIFY2(answerer.text.startsWith(prefix), qPrintable(answerer.text));
    }
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The file's Host=big is not read, and the field keeps its empty default.
    QCOMPARE(field(*form, "edTdsHost")->text(), QString());

    // Closing does not write over it: the refusal is said again, and the window stays.
    {
        BoxAnswerer answerer(QMessageBox::Ok);
        // The close is refused as well, so the odd file is not replaced.
        QVERIFY(!form->close());
        QVERIFY(answerer.shown);
    }
    const QFileInfo info(path());
    if (kind == QLatin1String("fifo")) {
        // The FIFO is still there and is still not a regular file.
        QVERIFY(!info.isFile() && info.exists());
    } else {
        // The large file is byte for byte what the test wrote.
        QCOMPARE(fileBytes(path()), large);
    }
    // Once the file is gone, the window closes and writes a new one.
    QVERIFY(QFile::remove(path()));
    // With the path free, the close writes a new regular file there.
    QVERIFY(form->close());
    QVERIFY(QFileInfo(path()).isFile());
}

void TstSettings::abortEndsProgram_data()
{
    // "open" puts a folder at the path; "close" leaves a read-only file in a read-only folder.
    QTest::addColumn<QString>("mode");
    QTest::newRow("at start") << "open";
    QTest::newRow("at close") << "close";
}

void TstSettings::abortEndsProgram()
{
    QFETCH(QString, mode);
    const QByteArray old = "[Tds]\r\nHost=old\r\n";
    if (mode == QLatin1String("open")) {
        // A folder at the path fails the read whoever the user is.
        QVERIFY(QDir().mkdir(path()));
    } else {
        QVERIFY(writeBytes(path(), old));
        QVERIFY(QFile::setPermissions(path(), QFile::ReadOwner));
        QVERIFY(QFile::setPermissions(dir_->path(), readOnlyFolder));
        // configHome_ is probed, as the test folder no longer takes files.
        if (!permissionsAreChecked(configHome_.path())) {
            QSKIP("file permissions do not bind this user");
        }
    }
    // The child answers Abort and confirms it, which must end its process.
    const ChildResult child = runChild(mode, path());
    QCOMPARE(child.status, QProcess::NormalExit);
    // A normal exit with EXIT_FAILURE: the program ended itself, it did not crash.
    QCOMPARE(child.exitCode, EXIT_FAILURE);
    if (mode == QLatin1String("close")) {
        // Aborting a close leaves the old file unchanged.
        QCOMPARE(fileBytes(path()), old);
    }
    // Write permission is restored so the listing and cleanup can proceed.
    QVERIFY(QFile::setPermissions(dir_->path(), openFolder));
    // QDir::Files leaves out folders, so in "open" mode, where the path is a folder, the listing
    // is empty.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
             mode == QLatin1String("open") ? QStringList{} : QStringList{"probe.ini"});
}

void TstSettings::settingsPath_data()
{
    // Each row maps an executable path to the settings path derived from it.
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("iniPath");

    // Only the file name's last dot starts an extension; a dot in a folder name does not count,
    // and a lone leading dot is part of the name, so ".probe" gets ".probe.ini" while ".probe.x"
    // becomes ".probe.ini".
    QTest::newRow("no extension") << "/opt/probe/mssql-probe"
                                  << "/opt/probe/mssql-probe.ini";
    QTest::newRow("extension replaced") << "/opt/probe/mssql-probe.exe"
                                        << "/opt/probe/mssql-probe.ini";
    QTest::newRow("last dot counts") << "/opt/probe/mssql.probe.bin"
                                     << "/opt/probe/mssql.probe.ini";
    QTest::newRow("dot in a folder name only") << "/opt/probe.d/mssql-probe"
                                               << "/opt/probe.d/mssql-probe.ini";
    QTest::newRow("only dot first") << "/opt/probe/.probe"
                                    << "/opt/probe/.probe.ini";
    QTest::newRow("first and another dot") << "/opt/probe/.probe.x"
                                           << "/opt/probe/.probe.ini";
    QTest::newRow("dot at the end") << "/opt/probe/probe."
                                    << "/opt/probe/probe.ini";
    QTest::newRow("relative") << "probe.exe"
                              << "probe.ini";
}

void TstSettings::settingsPath()
{
    QFETCH(QString, executable);
    QFETCH(QString, iniPath);
    QCOMPARE(settings::iniPathFor(executable), iniPath);
}

void TstSettings::fileLocation_data()
{
    // The file stays beside the executable unless the folder is read-only and holds no file yet;
    // only that row moves to the user's configuration folder.
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<bool>("fileThere");
    QTest::addColumn<bool>("besideExecutable");

    QTest::newRow("writable folder without the file") << true << false << true;
    QTest::newRow("writable folder with the file") << true << true << true;
    QTest::newRow("read-only folder with the file") << false << true << true;
    QTest::newRow("read-only folder without the file") << false << false << false;
}

void TstSettings::fileLocation()
{
    QFETCH(bool, folderWritable);
    QFETCH(bool, fileThere);
    QFETCH(bool, besideExecutable);
    if (fileThere) {
        QVERIFY(writeBytes(path(), "[Tds]\r\n"));
    }
    if (!folderWritable) {
        QVERIFY(QFile::setPermissions(dir_->path(), readOnlyFolder));
        if (!permissionsAreChecked(configHome_.path())) {
            QSKIP("file permissions do not bind this user");
        }
    }
    QString where;
    {
        // The lookup runs with the capabilities dropped, so a read-only folder really takes no
        // files.
        PermissionsApply apply;
        where = settings::settingsLocation(path());
    }
    // The user's file, resolved under the XDG_CONFIG_HOME set in initTestCase.
    const QString userFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                             QStringLiteral("/probe.ini");
    // The folder's writability alone decides for a missing file; an existing file is used wherever
    // it is.
    QCOMPARE(where, besideExecutable ? path() : userFile);
    // Finding out leaves nothing behind.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
             fileThere ? QStringList{"probe.ini"} : QStringList{});
}

void TstSettings::fallBackFolderThroughTheWindow()
{
    // The program's folder takes no files and holds none, the case that falls back to the user's
    // folder.
    QVERIFY(QFile::setPermissions(dir_->path(), readOnlyFolder));
    if (!permissionsAreChecked(configHome_.path())) {
        QSKIP("file permissions do not bind this user");
    }
    const QString userFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                             QStringLiteral("/probe.ini");
    // cleanup emptied the configuration home, so a file found here could only come from this test.
    QVERIFY(!QFile::exists(userFile));
    // The capabilities stay dropped for the rest of the test, covering both windows.
    PermissionsApply apply;
    {
        // Asked for a path in a read-only folder, the window writes its settings to the user's
        // file instead.
        TForm1 form(path());
        form.show();
        field(form, "edTdsHost")->setText(QStringLiteral("kept"));
        QVERIFY(form.close());
    }
    // The configuration folder was created and holds the file; the program's folder holds
    // nothing.
    QVERIFY(fileBytes(userFile).contains("\r\n[Tds]\r\nHost=kept\r\n"));
    // The program's folder stays empty.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{});

    // A new window on the same path reads the value back from the user's file.
    TForm1 again(path());
    QCOMPARE(field(again, "edTdsHost")->text(), QStringLiteral("kept"));
}

int main(int argc, char *argv[])
{
    // The real application object, as the program has it.
    Application app(argc, argv);
    // A child started by runChild returns before any test runs, so it runs only its one window.
    const QString child = qEnvironmentVariable(childModeVar);
    if (!child.isEmpty()) {
        return runAbortChild(child);
    }
    // Without the child variable, the normal Qt Test run.
    TstSettings test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
