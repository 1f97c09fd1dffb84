#include "main/oskel_app_entry.h"

#include <QLabel>
#include <QMainWindow>

namespace OskelApp {

void start(QMainWindow *window, QStringList arguments)
{
    Q_UNUSED(arguments);
    auto *placeholder = new QLabel(window);
    placeholder->setAlignment(Qt::AlignCenter);
    window->setCentralWidget(placeholder);
}

} // namespace OskelApp
