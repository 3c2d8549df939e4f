// The maker's release key, a build setting (KORVEL_UPDATE_PUBLIC_KEY). The
// slot is read only from another file (updater.cpp): never folded into code.
#ifndef KORVEL_UPDATE_KEY_SLOT
#define KORVEL_UPDATE_KEY_SLOT "----------------------------------------------------------------"
#endif

namespace korvel::update::detail {

extern const char kReleaseKeySlot[];
const char kReleaseKeySlot[] = "korvel-release-key:" KORVEL_UPDATE_KEY_SLOT;

}  // namespace korvel::update::detail
