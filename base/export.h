// export.h -- marks the operations a program exports to its dynamic symbol table.
#pragma once

#define TX_EXPORT extern "C" __attribute__((visibility("default")))
