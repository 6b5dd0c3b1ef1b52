// The chat rows of the store: chats, messages, folders and the chats' side keys.
#pragma once

#include "persistence/threads/folders.h"
#include "persistence/threads/load.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/side_keys.h"
#include "persistence/threads/thread_rows.h"
