#pragma once

#include "platform/file_picker.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class QWidget;
class SecurityStore;

// Lets the user pick one image file through `picker` (the automatic lock
// held off meanwhile); gives its path, or nothing when the pick was
// cancelled.
QCoro::Task<std::optional<QString>> pickProfilePhoto(QWidget *context, SecurityStore &security, FilePicker picker);
