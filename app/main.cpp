#include "app/application.h"
#include "app/unit1.h"

int main(int argc, char *argv[])
{
    // Qt 6 always scales with the screen; pass fractional factors such as 1.5 through unrounded.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    Application app(argc, argv);
    TForm1 form;
    form.show();
    return Application::exec();
}
