#include <QApplication>
#include <QLabel>
#include <QMainWindow>

// The host program: owns the process and the main window, and starts the
// application inside it.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("the_oskel"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("The Oskel"));
    window.resize(1280, 820);
    window.setCentralWidget(new QLabel(QStringLiteral("The Oskel")));
    window.show();
    return app.exec();
}
