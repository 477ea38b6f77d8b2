#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("mssql-probe"));
    window.setWindowTitle(QStringLiteral("Test mit MsSQL"));
    window.resize(1016, 582);
    window.show();
    return app.exec();
}
