#pragma once
// Marks a function that runs on every idle turn of the poll loop, and only those. An idle agent
// sleeps between turns, so each turn starts with cold caches and TLB: code spread over the whole
// program costs a miss on every page it touches. GCC places hot functions in .text.hot, which the
// linker gathers in one run, so the turn's own code sits on a few neighbouring pages.
#define VYR_IDLE_TURN [[gnu::hot]]
