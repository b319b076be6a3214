// Calls nothing, so the only use runs downward from top_value(), which returns 42.
int bottom_value() { return 41; }
