// The top uses the bottom: the allowed direction.
int bottom_value();
int top_value() { return bottom_value() + 1; }
