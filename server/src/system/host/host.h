// Host services: the environment and PATH of launched programs, shells, and ending process trees.
#pragma once

#include "system/host/child_env.h"
#include "system/host/command.h"
#include "system/host/environment.h"
#include "system/host/home.h"
#include "system/host/login_env.h"
#include "system/host/path.h"
#include "system/host/shells.h"
#include "system/host/tree.h"
