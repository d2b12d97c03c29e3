// Placeholder translation unit; the date-time matcher lives here.
