// Closes the circle with a.cpp; each round trip lowers n by one, so second_value(2) returns 3.
int first_value(int n);
int second_value(int n) { return first_value(n) + 1; }
