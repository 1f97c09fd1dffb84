#pragma once

#include "main/screen_factory.h"
#include "platform/file_picker.h"

#include <memory>

class ChatStore;
class ContactAppearanceStore;
class ContactPhotoStore;
class ContactsStore;
class OskelPeerStore;
class SecurityStore;
class ToneStorage;

// What the contacts screen works with: the contact and chat stores it shows
// and writes, the tone storage and appearance store behind a contact's tone,
// the security store that holds the automatic lock off while a file is
// picked, the device addresses a removal forgets, the file picker, and the
// factory of the screens it opens. `ScreenFactory::contactsScreenServices`
// gives the application's.
struct ContactsScreenServices
{
    explicit ContactsScreenServices(ScreenFactory factory) : screens(factory) { }

    ScreenFactory screens;
    ContactsStore *contacts = nullptr;
    ChatStore *chats = nullptr;
    ContactPhotoStore *contactPhotos = nullptr;
    ContactAppearanceStore *appearance = nullptr;
    // Holds no state of its own beyond the storage it writes under.
    std::shared_ptr<ToneStorage> tones;
    SecurityStore *security = nullptr;
    OskelPeerStore *peers = nullptr;
    FilePicker pickFile;
};
