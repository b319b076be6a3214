// Calls nothing, so the only use runs upward from bottom_value(), which returns 2.
int top_value() { return 1; }
