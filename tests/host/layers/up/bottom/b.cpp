// The bottom reaches up into the top: the check must name this use.
int top_value();
int bottom_value() { return top_value() + 1; }
