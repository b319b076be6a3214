// Two files of one folder that use each other: a circle.
int second_value(int n);
int first_value(int n) { return n > 0 ? second_value(n - 1) : 0; }
