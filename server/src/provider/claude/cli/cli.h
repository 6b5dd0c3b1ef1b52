// Claude Code's own files and the information the program asks its CLI for.
#pragma once

#include "provider/claude/cli/catalog.h"
#include "provider/claude/cli/files.h"
#include "provider/claude/cli/info.h"
