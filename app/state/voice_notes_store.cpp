/*
 * Binds the queued switch and preferenceKey() to the same VoiceAutoplayNext definition, so both
 * use one key.
 */
#include "state/voice_notes_store.h"

VoiceNotesStore::VoiceNotesStore(Preferences &prefs) : m_switch(prefs, preferenceSwitch(PreferenceSwitchId::VoiceAutoplayNext))
{
}

QString VoiceNotesStore::preferenceKey()
{
    return QString::fromLatin1(preferenceSwitch(PreferenceSwitchId::VoiceAutoplayNext).key);
}

QCoro::Task<void> VoiceNotesStore::init()
{
    return m_switch.init();
}
