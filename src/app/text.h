#pragma once
// Building the window's texts: printf into a string, and "%1".."%9" place holders filled in
// one pass (what is filled in is never scanned again, so a path holding "%2" stays as it is).

#include <initializer_list>
#include <string>
#include <string_view>

std::string text_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string fill_args(std::string_view pattern, std::initializer_list<std::string_view> args);
