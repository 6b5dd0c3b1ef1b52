// File helpers shared by the whole server.
#pragma once

#include "system/fs/atomic_write.h"
#include "system/fs/attachment.h"
#include "system/fs/expand_home.h"
#include "system/fs/folders.h"
#include "system/fs/path_error.h"
#include "system/fs/real_path.h"
