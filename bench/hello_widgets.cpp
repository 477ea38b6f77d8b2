// hello_widgets: the smallest Qt Widgets program with a window, the anchor for the tool's
// time from process start to its first paint (dblib_login starts both the same way).
#include <QApplication>
#include <QLabel>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Hello"));
    label.resize(1016, 582);
    label.show();
    return app.exec();
}
