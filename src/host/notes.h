// notes.h - what the host's own classes tell the host (not for plug-ins).
#pragma once

#include "common.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The files noted with ombrel_note_failed_file (renderbase/asset.h), as
// "file: reason", for the command line's check before the first frame.
OMBREL_API const std::vector<std::string>& ombrel_failed_files();
OMBREL_API void ombrel_clear_failed_files();

// Watched data files that loaded, then changed during the run and no longer
// load: (file, reason), for the command line's check after the last frame.
// A texture notes its file with the reason, and with a null reason once the
// file loads again or the texture is gone.
OMBREL_API void ombrel_note_stale_file(const char* fn, const char* reason);
OMBREL_API const std::vector<std::pair<std::string, std::string>>& ombrel_stale_files();

// True when this thread has an OpenGL context current: only then may a
// destructor delete what it owns (at process exit the context may be gone).
OMBREL_API bool ombrel_glcurrent();

// The plug-in being started, for programs' debug names.
OMBREL_API void ombrel_set_loading(const char* name);
OMBREL_API const char* ombrel_debugname();

// Which plug-in (host index; -1 the host) registered a producer slot.
OMBREL_API int ombrel_producer_owner(int slot);
OMBREL_API void ombrel_set_producer_owner(int slot, int owner);
OMBREL_API void ombrel_producer_owners_reset();

// One message per distinct text for the life of the process.
OMBREL_API void ombrel_warnonce(const std::string& message);

// The name behind a hash, among the names the host knows (its own products
// and the loaded plug-ins'); otherwise the hash in hexadecimal.
OMBREL_API std::string ombrel_nameofhash(uint64_t hash);
OMBREL_API void ombrel_knowname(const std::string& name);
