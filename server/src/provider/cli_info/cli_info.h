// What the CLI information screens show, shared by the Claude Code and Codex CLIs.
#pragma once

#include "provider/cli_info/antigravity.h"
#include "provider/cli_info/captured.h"
#include "provider/cli_info/records.h"
